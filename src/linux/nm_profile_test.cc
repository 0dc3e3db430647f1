#include "linux/nm_profile.h"

#include <gtest/gtest.h>

#include <memory>

#include "packet_tunnel/nm_vpn_names.h"

namespace zen {
namespace {

constexpr char kApp[] = "com.zentrio.app";

struct Unref {
  void operator()(NMConnection* c) const { g_object_unref(c); }
};
using Profile = std::unique_ptr<NMConnection, Unref>;

const char* data(NMConnection* profile, const char* key) {
  return nm_setting_vpn_get_data_item(nm_connection_get_setting_vpn(profile),
                                      key);
}

TunnelConfiguration configured(std::optional<TunnelProtocolConfiguration> p) {
  return {.identifier = "",
          .enabled = true,
          .localizedDescription = "Zentrio",
          .protocolConfiguration = p};
}

TEST(NmProfileTest, ConfigurationsComeBackAsSaved) {
  const std::vector<TunnelConfiguration> cases = {
      configured(TunnelProtocolConfiguration{"Zentrio", true}),
      configured(TunnelProtocolConfiguration{std::nullopt, false}),
      configured(std::nullopt),
      {.identifier = "",
       .enabled = false,
       .localizedDescription = "Other",
       .protocolConfiguration = std::nullopt},
  };
  for (const auto& c : cases) {
    Profile profile(nm_profile::newProfile(c, kApp, ""));
    GError* error = nullptr;
    EXPECT_TRUE(nm_connection_verify(profile.get(), &error))
        << (error ? error->message : "");
    g_clear_error(&error);
    EXPECT_TRUE(nm_profile::isOurs(profile.get(), kApp));
    TunnelConfiguration back = nm_profile::toConfiguration(profile.get());
    EXPECT_FALSE(back.identifier.empty());
    back.identifier.clear();
    EXPECT_EQ(back, c) << c.localizedDescription;
  }
}

TEST(NmProfileTest, AnIdentifierBecomesTheUuid) {
  TunnelConfiguration c = configured(std::nullopt);
  c.identifier = "3f0e9d0a-5f7e-4c43-9d0f-0a1b2c3d4e5f";
  Profile profile(nm_profile::newProfile(c, kApp, ""));
  EXPECT_STREQ(nm_connection_get_uuid(profile.get()), c.identifier.c_str());
}

TEST(NmProfileTest, OnlyOurServiceAndApplicationAreOurs) {
  Profile ours(nm_profile::newProfile(configured(std::nullopt), kApp, ""));
  EXPECT_FALSE(nm_profile::isOurs(ours.get(), "com.example.other"));
  Profile foreign(nm_profile::newProfile(configured(std::nullopt), kApp, ""));
  g_object_set(nm_connection_get_setting_vpn(foreign.get()),
               NM_SETTING_VPN_SERVICE_TYPE,
               "org.freedesktop.NetworkManager.openvpn", nullptr);
  EXPECT_FALSE(nm_profile::isOurs(foreign.get(), kApp));
  Profile wired(nm_simple_connection_new());
  EXPECT_FALSE(nm_profile::isOurs(wired.get(), kApp));
}

TEST(NmProfileTest, TheTokenIsTheAgentsAndNeverSaved) {
  Profile profile(nm_profile::newProfile(
      configured(TunnelProtocolConfiguration{"Zentrio", false}), kApp, ""));
  EXPECT_STREQ(data(profile.get(), "token-flags"), nm_vpn::kSecretFlags);
  NMSettingSecretFlags flags = NM_SETTING_SECRET_FLAG_NONE;
  ASSERT_TRUE(nm_setting_get_secret_flags(
      NM_SETTING(nm_connection_get_setting_vpn(profile.get())), "token", &flags,
      nullptr));
  EXPECT_EQ(flags, NM_SETTING_SECRET_FLAG_AGENT_OWNED |
                       NM_SETTING_SECRET_FLAG_NOT_SAVED);
  EXPECT_EQ(nm_setting_vpn_get_num_secrets(
                nm_connection_get_setting_vpn(profile.get())),
            0u);
}

TEST(NmProfileTest, AUsersProfileIsTheirsAlone) {
  struct Case {
    const char* user;
    bool everyone;
  };
  for (const Case& c : {Case{"alice", false}, Case{"", true}}) {
    Profile profile(
        nm_profile::newProfile(configured(std::nullopt), kApp, c.user));
    NMSettingConnection* s =
        nm_connection_get_setting_connection(profile.get());
    EXPECT_EQ(nm_setting_connection_permissions_user_allowed(s, "alice"), true)
        << c.user;
    EXPECT_EQ(nm_setting_connection_permissions_user_allowed(s, "bob"),
              c.everyone)
        << c.user;
  }
}

TEST(NmProfileTest, AnUnnamedConfigurationIsNamedAfterTheService) {
  TunnelConfiguration c = configured(std::nullopt);
  c.localizedDescription.clear();
  Profile profile(nm_profile::newProfile(c, kApp, ""));
  EXPECT_STREQ(nm_connection_get_id(profile.get()), nm_vpn::kServiceType);
}

}  // namespace
}  // namespace zen
