#include "linux/network_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace zen {
namespace {

namespace fs = std::filesystem;

// ARPHRD_RAWIP, which mobile-broadband modems' network devices use.
constexpr long kRawIpType = 519;

std::string firstLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string devType(const fs::path& device) {
  std::ifstream in(device / "uevent");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("DEVTYPE=")) return line.substr(8);
  }
  return {};
}

bool routable(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const uint32_t ip =
        ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
    return (ip >> 24) != 127 && (ip >> 16) != 0xa9fe;  // 127/8, 169.254/16
  }
  if (address->sa_family == AF_INET6) {
    const in6_addr& ip =
        reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    return !IN6_IS_ADDR_LOOPBACK(&ip) && !IN6_IS_ADDR_LINKLOCAL(&ip);
  }
  return false;
}

}  // namespace

std::set<std::string> interfacesWithRoutableAddress() {
  std::set<std::string> names;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return names;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (entry->ifa_addr && routable(entry->ifa_addr)) {
      names.insert(entry->ifa_name);
    }
  }
  freeifaddrs(list);
  return names;
}

std::vector<NetworkKind> networkKinds(
    const std::string& root, const std::set<std::string>& withAddress) {
  std::set<NetworkKind> kinds;
  std::error_code error;
  const fs::path net = fs::path(root.empty() ? "/" : root) / "sys/class/net";
  for (const auto& entry : fs::directory_iterator(net, error)) {
    const fs::path& device = entry.path();
    const std::string name = device.filename().string();
    if (!withAddress.contains(name)) continue;
    const long type =
        std::strtol(firstLine(device / "type").c_str(), nullptr, 10);
    const long flags =
        std::strtol(firstLine(device / "flags").c_str(), nullptr, 16);
    const std::string state = firstLine(device / "operstate");
    // Tunnels report "unknown": they have no carrier to tell.
    if (type == ARPHRD_LOOPBACK || !(flags & IFF_UP) ||
        (state != "up" && state != "unknown")) {
      continue;
    }
    const std::string kind = devType(device);
    if (kind == "wlan" || fs::exists(device / "wireless", error) ||
        fs::exists(device / "phy80211", error)) {
      kinds.insert(NetworkKind::kWifi);
    } else if (kind == "wwan" || type == kRawIpType) {
      kinds.insert(NetworkKind::kMobile);
    } else if (type == ARPHRD_ETHER && kind.empty() &&
               fs::exists(device / "device", error)) {
      // A port of a real device; bridges, veths and dummies are "other".
      kinds.insert(NetworkKind::kEthernet);
    } else {
      kinds.insert(NetworkKind::kOther);
    }
  }
  return {kinds.begin(), kinds.end()};
}

}  // namespace zen
