// A user's own run of the host on the NetworkManager rig, started by
// nm_rig_test as that user inside a login session at the seat, one case at
// a time (--gtest_filter): the tunnel a user makes is theirs, made and
// driven without an administrator, and left on when the host quits; a new
// start of the host finds it and reaches it. The bundle's folder comes in
// ZEN_RIG_BUNDLE.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/method_codec.h"
#include "tests/integration/test_main_context.h"
#include "tests/rig/nm_rig_host.h"
#include "vpn_channel/quit_handler.h"

namespace zen {
namespace {

using engine::EncodableValue;
using engine::MethodReply;
using ::testing::HasSubstr;

// What a command prints on its standard output.
std::string output(const std::string& command) {
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
      text.append(buffer, n);
    pclose(pipe);
  }
  return text;
}

TEST(NmRigUserHost, MakesAndDrivesAProfileOfTheirsAlone) {
  const char* bundle = std::getenv("ZEN_RIG_BUNDLE");
  const char* user = std::getenv("USER");
  ASSERT_TRUE(bundle && user);
  testing::TestMainContext main;
  rig::RigHost host(main, bundle);
  ASSERT_TRUE(host.plugin().state().hasPacketTunnel);

  EXPECT_EQ(host.call("access"), MethodReply(EncodableValue()));
  EXPECT_THAT(output("nmcli --escape no -g connection.permissions connection "
                     "show Zentrio"),
              HasSubstr(std::string("user:") + user));

  host.handOverSettings(rig::kGateway);
  EXPECT_EQ(host.call("on"), MethodReply(EncodableValue(std::string("0"))));
  ASSERT_TRUE(host.statusBecomes(true));
  EXPECT_EQ(host.providerSettings().value("token", ""), "(set)");
  EXPECT_EQ(host.call("off"), MethodReply(EncodableValue()));
  ASSERT_TRUE(host.statusBecomes(false));

  // On again, and left on when the host quits.
  EXPECT_EQ(host.call("on"), MethodReply(EncodableValue(std::string("0"))));
  ASSERT_TRUE(host.statusBecomes(true));
  EXPECT_TRUE(runQuitHandler(host.plugin()));
}

TEST(NmRigUserHost, FindsTheTunnelItLeftOnAndReachesIt) {
  const char* bundle = std::getenv("ZEN_RIG_BUNDLE");
  ASSERT_TRUE(bundle);
  testing::TestMainContext main;
  rig::RigHost host(main, bundle);
  EXPECT_EQ(host.call("access"), MethodReply(EncodableValue()));
  ASSERT_TRUE(host.statusBecomes(true));
  // Its messages reach the provider, which still runs with what this user
  // gave it.
  const auto settings = host.providerSettings();
  EXPECT_EQ(settings.value("token", ""), "(set)") << settings;
  EXPECT_EQ(settings.value("ip", ""), rig::kGateway) << settings;
  host.handOverSettings("10.9.9.253");
  EXPECT_EQ(host.providerSettings().value("ip", ""), "10.9.9.253");
  EXPECT_TRUE(runQuitHandler(host.plugin()));
}

}  // namespace
}  // namespace zen
