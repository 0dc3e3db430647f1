#include "packet_tunnel/nm_connect_request.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace zen::nm_vpn {
namespace {

using Json = nlohmann::json;

TEST(NmConnectRequestTest, StartOptionsComeFromOptionItemsAndSecrets) {
  const VpnSetting setting{
      .data = {{"option.ip", "198.51.100.7"},
               {"option.port", "443"},
               {"option.token", "from-data"},
               {"option.", "nameless"},
               {"server-address", "198.51.100.7"},
               {"token-flags", "2"},
               {"optionless", "x"}},
      .secrets = {{"token", "from-agent"}, {"extra", "kept"}},
  };
  const ConnectPlan plan = planConnect(setting);
  EXPECT_EQ(plan.options, (Json{{"ip", "198.51.100.7"},
                                {"port", "443"},
                                {"token", "from-agent"},
                                {"extra", "kept"}}));
}

TEST(NmConnectRequestTest, GatewayIsAnIPv4LiteralInNetworkOrder) {
  const struct {
    const char* name;
    std::map<std::string, std::string> data;
    std::map<std::string, std::string> secrets;
    std::optional<std::array<uint8_t, 4>> gateway;
  } cases[] = {
      {"literal", {{"option.ip", "198.51.100.7"}}, {}, {{198, 51, 100, 7}}},
      {"from a secret", {}, {{"ip", "192.0.2.1"}}, {{192, 0, 2, 1}}},
      {"missing", {{"option.port", "443"}}, {}, std::nullopt},
      {"unspecified", {{"option.ip", "0.0.0.0"}}, {}, std::nullopt},
      {"IPv6", {{"option.ip", "2001:db8::1"}}, {}, std::nullopt},
      {"host name", {{"option.ip", "vpn.example.com"}}, {}, std::nullopt},
      {"short form", {{"option.ip", "198.51.100"}}, {}, std::nullopt},
      {"padded", {{"option.ip", " 198.51.100.7"}}, {}, std::nullopt},
      {"not an option", {{"ip", "198.51.100.7"}}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const ConnectPlan plan = planConnect({c.data, c.secrets});
    ASSERT_EQ(plan.gateway.has_value(), c.gateway.has_value()) << c.name;
    if (!plan.gateway) continue;
    std::array<uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &*plan.gateway, bytes.size());
    EXPECT_EQ(bytes, *c.gateway) << c.name;
  }
}

TEST(NmConnectRequestTest, SecretsAreNeededUntilTheAgentGaveAToken) {
  const struct {
    const char* name;
    VpnSetting setting;
    const char* needed;
  } cases[] = {
      {"no secrets", {{{"option.ip", "198.51.100.7"}}, {}}, "vpn"},
      {"empty token", {{}, {{"token", ""}}}, "vpn"},
      {"token only as data", {{{"option.token", "t"}}, {}}, "vpn"},
      {"other secrets only", {{}, {{"password", "p"}}}, "vpn"},
      {"token", {{}, {{"token", "t"}}}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settingNeedingSecrets(c.setting), c.needed) << c.name;
  }
}

}  // namespace
}  // namespace zen::nm_vpn
