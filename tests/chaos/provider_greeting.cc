#include "tests/chaos/provider_greeting.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "linux/secure_files.h"
#include "linux/user_runtime.h"
#include "packet_tunnel/provider_wire.h"

namespace zen::chaos {

namespace wire = provider_wire;

std::optional<ProviderGreeting> providerAt(const std::string& socketPath,
                                           std::chrono::milliseconds wait) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  files::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() || connect(fd.get(), reinterpret_cast<sockaddr*>(&address),
                             sizeof address) != 0) {
    return std::nullopt;
  }
  const auto peer = peerCredentials(fd.get());
  if (!peer) return std::nullopt;
  ProviderGreeting found{peer->pid, std::nullopt};
  const auto until = std::chrono::steady_clock::now() + wait;
  wire::FrameReader reader;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd ready{fd.get(), POLLIN, 0};
    if (left.count() <= 0 ||
        poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      return found;
    }
    uint8_t bytes[256];
    const ssize_t n = read(fd.get(), bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) continue;
    // Ended while it was asked: it goes with its socket.
    if (n <= 0) return std::nullopt;
    reader.append({bytes, static_cast<size_t>(n)});
    if (auto frame = reader.next()) {
      if (frame->kind == wire::Kind::kHello) {
        if (auto hello = wire::decodeHello(frame->payload)) {
          found.status = hello->status;
        }
      }
      return found;
    }
    if (reader.broken()) return found;
  }
}

}  // namespace zen::chaos
