#include "packet_tunnel/tunnel_owner.h"

#include <gtest/gtest.h>

namespace zen::nm_vpn {
namespace {

TEST(TunnelOwnerTest, PermissionsNameTheUsersAPrivateProfileBelongsTo) {
  const struct {
    const char* name;
    std::vector<std::string> permissions;
    std::vector<std::string> users;
  } cases[] = {
      {"none", {}, {}},
      {"as NetworkManager writes it", {"user:alice:"}, {"alice"}},
      {"without the reserved part", {"user:alice"}, {"alice"}},
      {"several", {"user:alice:", "user:bob:"}, {"alice", "bob"}},
      {"another kind", {"group:staff:"}, {}},
      {"no name", {"user::"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(permittedUsers(c.permissions), c.users) << c.name;
  }
}

TEST(TunnelOwnerTest, OwnerIsTheSystemOrTheNamedUsersWhoExist) {
  EXPECT_TRUE(ownerOf({}).wholeSystem);
  const TunnelOwner root = ownerOf({"user:root:"});
  EXPECT_FALSE(root.wholeSystem);
  EXPECT_EQ(root.uids, std::vector<uid_t>{0});
  // Private all the same when no name is known: closed to all but root.
  const TunnelOwner nobody =
      ownerOf({"user:zen-no-such-user:", "group:staff:"});
  EXPECT_FALSE(nobody.wholeSystem);
  EXPECT_TRUE(nobody.uids.empty());
}

TEST(TunnelOwnerTest, OnlyRootAndTheOwnerReachAPrivateTunnel) {
  constexpr uid_t kRoot = 0;
  const TunnelOwner system;
  const TunnelOwner alices{false, {1000}};
  const TunnelOwner nobodys{false, {}};
  const struct {
    const char* name;
    const TunnelOwner& owner;
    std::optional<uid_t> caller;
    MessageAccess access;
  } cases[] = {
      {"root, private", alices, kRoot, MessageAccess::kAllow},
      {"owner", alices, 1000, MessageAccess::kAllow},
      {"another user", alices, 1001, MessageAccess::kDeny},
      {"unknown caller", alices, std::nullopt, MessageAccess::kDeny},
      {"no known owner", nobodys, 1000, MessageAccess::kDeny},
      {"root, no known owner", nobodys, kRoot, MessageAccess::kAllow},
      {"system: a user", system, 1000, MessageAccess::kAskPolkit},
      {"system: root", system, kRoot, MessageAccess::kAllow},
      {"system: unknown caller", system, std::nullopt, MessageAccess::kDeny},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(messageAccess(c.owner, c.caller, kRoot), c.access) << c.name;
  }
}

}  // namespace
}  // namespace zen::nm_vpn
