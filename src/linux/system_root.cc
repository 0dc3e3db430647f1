#include "linux/system_root.h"

namespace zen {
namespace {

constexpr std::string_view kManagedPrefixes[] = {
    "/usr/libexec/zentrio/",
    "/usr/local/libexec/zentrio/",
    "/usr/local/share/dbus-1/system-services/",
    "/etc/dbus-1/system.d/",
    "/var/lib/zentrio/",
};

}  // namespace

SystemRoot::SystemRoot(std::string root) : root_(std::move(root)) {
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
}

std::string SystemRoot::map(std::string_view path) const {
  for (std::string_view prefix : kManagedPrefixes) {
    if (path.substr(0, prefix.size()) == prefix) {
      return root_ + std::string(path);
    }
  }
  return std::string(path);
}

}  // namespace zen
