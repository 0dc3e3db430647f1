#include "packet_tunnel/tun_device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace zen {

TunDevice::~TunDevice() { close(); }

int TunDevice::open(const char* pattern) {
  close();
  const std::string_view wanted(pattern);
  if (wanted.empty() || wanted.size() >= IFNAMSIZ) return -EINVAL;
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -errno;
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(request.ifr_name, wanted.data(), wanted.size());
  if (ioctl(fd, TUNSETIFF, &request) < 0) {
    const int error = errno;
    ::close(fd);
    return -error;
  }
  fd_ = fd;
  name_.assign(request.ifr_name, strnlen(request.ifr_name, IFNAMSIZ));
  return 0;
}

void TunDevice::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  name_.clear();
}

}  // namespace zen
