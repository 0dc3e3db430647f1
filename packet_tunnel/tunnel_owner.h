// Whose tunnel the plug-in service runs, and who may send it messages. The
// owner comes from the profile's connection.permissions at Connect: a
// user's private profile names them; a profile of the whole system names
// no one. The decision and the reading of the permissions are pure (any
// thread); resolving the names asks the user database (the service's loop
// thread).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace zen::nm_vpn {

struct TunnelOwner {
  // No permissions: a profile of the whole system.
  bool wholeSystem = true;
  // The users the permissions name, as far as the user database knows them.
  std::vector<uid_t> uids;
};

// The user names of the permissions' entries, as NetworkManager writes
// them ("user:NAME:"; "user:NAME" too). An entry of another form names no
// one.
std::vector<std::string> permittedUsers(
    const std::vector<std::string>& permissions);

// The owner of an activation whose profile carries `permissions`; a name
// the user database does not know gives no uid, so its tunnel stays closed
// to all but root.
TunnelOwner ownerOf(const std::vector<std::string>& permissions);

enum class MessageAccess { kAllow, kDeny, kAskPolkit };

// Root (the service's own user) and a private tunnel's owner are let
// through; a tunnel of the whole system asks polkit for anyone else; every
// other caller, and one the bus cannot name (`caller` none), is refused.
MessageAccess messageAccess(const TunnelOwner& owner,
                            std::optional<uid_t> caller, uid_t serviceUid);

}  // namespace zen::nm_vpn
