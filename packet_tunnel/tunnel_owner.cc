#include "packet_tunnel/tunnel_owner.h"

#include <pwd.h>

#include <algorithm>
#include <string_view>

namespace zen::nm_vpn {
namespace {

constexpr std::string_view kUserPrefix = "user:";

std::optional<uid_t> uidOf(const std::string& name) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) !=
          0 ||
      !found) {
    return std::nullopt;
  }
  return found->pw_uid;
}

}  // namespace

std::vector<std::string> permittedUsers(
    const std::vector<std::string>& permissions) {
  std::vector<std::string> users;
  for (const std::string& entry : permissions) {
    if (!entry.starts_with(kUserPrefix)) continue;
    const std::string_view rest =
        std::string_view(entry).substr(kUserPrefix.size());
    const std::string_view name = rest.substr(0, rest.find(':'));
    if (!name.empty()) users.emplace_back(name);
  }
  return users;
}

TunnelOwner ownerOf(const std::vector<std::string>& permissions) {
  TunnelOwner owner;
  owner.wholeSystem = permissions.empty();
  for (const std::string& name : permittedUsers(permissions)) {
    if (const auto uid = uidOf(name)) owner.uids.push_back(*uid);
  }
  return owner;
}

MessageAccess messageAccess(const TunnelOwner& owner,
                            std::optional<uid_t> caller, uid_t serviceUid) {
  if (!caller) return MessageAccess::kDeny;
  if (*caller == serviceUid) return MessageAccess::kAllow;
  if (owner.wholeSystem) return MessageAccess::kAskPolkit;
  return std::ranges::find(owner.uids, *caller) != owner.uids.end()
             ? MessageAccess::kAllow
             : MessageAccess::kDeny;
}

}  // namespace zen::nm_vpn
