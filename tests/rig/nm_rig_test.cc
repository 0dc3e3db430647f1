// The extension back-end on the real NetworkManager, inside an isolated root
// (tests/rig/nm_rig.sh): the back-end contract, then the VPN channel of a
// host whose tunnel NetworkManager keeps: profiles it lists, a VPN it
// activates with our plug-in service, a tunnel that outlives the host, a
// plug-in that dies, a message interface closed to strangers, and a user's
// tunnel that is theirs alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>

#include "engine/method_codec.h"
#include "linux/nm_tunnel_service.h"
#include "testing/stun_responder.h"
#include "tests/contract/tunnel_backend_contract.h"
#include "tests/integration/extension_bundle.h"
#include "tests/integration/test_main_context.h"
#include "tests/rig/nm_rig_host.h"
#include "tests/rig/rig_support.h"
#include "vpn_channel/quit_handler.h"

namespace zen {
namespace {

namespace fs = std::filesystem;
using engine::EncodableValue;
using engine::MethodReply;
using rig::connectService;
using rig::kGateway;
using rig::RigHost;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TunnelBackendContract;

// A shell command's output (standard output and error) and status.
std::pair<int, std::string> run(const std::string& command) {
  const int status = rig::shell(command + " > /run/zen-rig/out 2>&1");
  return {status, rig::readFile("/run/zen-rig/out")};
}

class NmBackend final : public testing::BackendUnderTest {
 public:
  NmBackend() : service_(connectService(main_.queue(), log_)) {}

  testing::TestMainContext& main() override { return main_; }
  TunnelPreferences& preferences() override { return service_->preferences(); }
  VPNConnections& connections() override { return service_->connections(); }
  StartOptions startOptions() override {
    return {{"ip", kGateway}, {"hive", "eu"}};
  }

 private:
  testing::TestMainContext main_;
  testing::RecordingLog log_;
  std::unique_ptr<NmTunnelService> service_;
};

INSTANTIATE_TEST_SUITE_P(NetworkManager, TunnelBackendContract,
                         ::testing::Values(testing::BackendFactory{
                             "NetworkManager",
                             [] { return std::make_unique<NmBackend>(); }}),
                         [](const auto& info) { return info.param.name; });

class NmRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = rig::unavailable()) GTEST_SKIP() << *why;
    char pattern[] = "/tmp/zen-nm-rig-XXXXXX";
    scratch_ = mkdtemp(pattern);
    bundle_ = testing::extensionBundle(scratch_ / "bundle");
  }
  void TearDown() override {
    if (!scratch_.empty()) fs::remove_all(scratch_);
  }

  // Our profile as nmcli shows it ("NAME:TYPE:STATE" of its active
  // connection, or just "NAME:TYPE").
  static std::string listed() {
    return run("nmcli -t -f NAME,TYPE connection show").second;
  }
  static std::string active() {
    return run("nmcli -t -f NAME,TYPE,STATE connection show --active").second;
  }

  testing::TestMainContext main_;
  fs::path scratch_;
  fs::path bundle_;
};

TEST_F(NmRigTest, TheTunnelIsNetworkManagersAndOutlivesTheHost) {
  testing::StunResponder stun;
  auto host = std::make_unique<RigHost>(main_, bundle_);
  ASSERT_TRUE(host->plugin().state().hasPacketTunnel);

  // "access" makes the profile, which the system lists as a VPN.
  EXPECT_EQ(host->call("access"), MethodReply(EncodableValue()));
  EXPECT_THAT(listed(), HasSubstr("Zentrio:vpn"));
  EXPECT_THAT(
      run("nmcli -g vpn.service-type,vpn.data connection show Zentrio").second,
      HasSubstr("provider-bundle-identifier = com.zentrio.app"));

  host->handOverSettings(kGateway);
  EXPECT_EQ(host->call("on"), MethodReply(EncodableValue(std::string("0"))));
  ASSERT_TRUE(host->statusBecomes(true)) << active();
  EXPECT_THAT(active(), HasSubstr("Zentrio:vpn:activated"));
  EXPECT_EQ(host->providerSettings().value("token", ""), "(set)");

  // A setting while connected reaches the provider.
  host->handOverSettings("10.9.9.253");
  EXPECT_EQ(host->providerSettings().value("ip", ""), "10.9.9.253");

  const auto reply = host->stunReply("127.0.0.1", stun.port());
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply->find("ip"), EncodableValue("127.0.0.1"));

  // The session's options went only through the agent: neither the token
  // nor any other option is in a profile, on disk or in NetworkManager's
  // in-memory store.
  for (const char* where :
       {"/run/zen-rig/nm/profiles", "/var/lib/NetworkManager",
        "/run/NetworkManager", "/etc/NetworkManager"}) {
    const auto [status, found] =
        run(std::string("grep -r -F -e 'oken-nm-rig' -e 'option.' ") +
            "-e '=u-1' " + where);
    EXPECT_NE(status, 0) << where << ": " << found;
  }

  // Quitting the host leaves the tunnel to NetworkManager.
  EXPECT_TRUE(runQuitHandler(host->plugin()));
  for (const auto& line : host->log().systemLines()) {
    EXPECT_THAT(line, Not(HasSubstr("oken-nm-rig")));
  }
  host.reset();
  EXPECT_THAT(active(), HasSubstr("Zentrio:vpn:activated"));

  // A new host finds it connected, and can turn it off.
  host = std::make_unique<RigHost>(main_, bundle_);
  host->call("access");
  EXPECT_TRUE(host->statusBecomes(true));
  EXPECT_EQ(host->call("off"), MethodReply(EncodableValue()));
  ASSERT_TRUE(host->statusBecomes(false));
  EXPECT_THAT(active(), Not(HasSubstr("Zentrio")));
}

TEST_F(NmRigTest, APlugInThatDiesEndsDisconnectedAndTheNextOnWorks) {
  RigHost host(main_, bundle_);
  host.call("access");
  host.handOverSettings(kGateway);
  EXPECT_EQ(host.call("on"), MethodReply(EncodableValue(std::string("0"))));
  ASSERT_TRUE(host.statusBecomes(true)) << active();

  const pid_t service = rig::busOwnerPid("com.zentrio.vpn");
  ASSERT_GT(service, 0);
  ASSERT_EQ(kill(service, SIGKILL), 0);
  ASSERT_TRUE(host.statusBecomes(false)) << active();

  EXPECT_EQ(host.call("on"), MethodReply(EncodableValue(std::string("0"))));
  ASSERT_TRUE(host.statusBecomes(true)) << active();
  EXPECT_EQ(host.call("off"), MethodReply(EncodableValue()));
  EXPECT_TRUE(host.statusBecomes(false));
}

TEST_F(NmRigTest, OnlyThoseWhoMayControlTheTunnelReachItsMessages) {
  RigHost host(main_, bundle_);
  host.call("access");
  host.handOverSettings(kGateway);
  EXPECT_EQ(host.call("on"), MethodReply(EncodableValue(std::string("0"))));
  ASSERT_TRUE(host.statusBecomes(true)) << active();

  const std::string send =
      "dbus-send --system --print-reply --dest=com.zentrio.vpn "
      "/com/zentrio/vpn com.zentrio.vpn.Messages.SendMessage "
      // {"cmd":"settings"}
      "array:byte:123,34,99,109,100,34,58,34,115,101,116,116,105,110,103,115,"
      "34,125";
  // A user without a session at the seat: polkit says no.
  const auto [strangerStatus, strangerOut] =
      run("runuser -u zenother -- " + send);
  EXPECT_NE(strangerStatus, 0) << strangerOut;
  // Refused by the service's own polkit check, not by the bus's policy.
  EXPECT_THAT(
      strangerOut,
      HasSubstr("Not authorized by polkit for com.zentrio.helper.control"));
  EXPECT_THAT(strangerOut, Not(HasSubstr("(set)")));
  // Root, whom the policy always lets in, is answered.
  const auto [rootStatus, rootOut] = run(send);
  EXPECT_EQ(rootStatus, 0) << rootOut;
  EXPECT_THAT(rootOut, HasSubstr("boolean true"));

  EXPECT_EQ(host.call("off"), MethodReply(EncodableValue()));
  EXPECT_TRUE(host.statusBecomes(false));
}

TEST_F(NmRigTest, AUsersTunnelIsTheirsAlone) {
  // Only the system's profiles of the other cases are there to find: the
  // user's host must make a profile of its own.
  ASSERT_EQ(run("nmcli -g UUID,TYPE connection show | sed -n 's/:vpn$//p' | "
                "xargs -r nmcli connection delete")
                .first,
            0);
  fs::permissions(scratch_, fs::perms::owner_all | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec);
  rig::LoginSession seat("c5", "zenactive", true);
  rig::Child host({{ZEN_RIG_USER_HOST},
                   "zenactive",
                   &seat,
                   {{"ZEN_RIG_BUNDLE", bundle_.string()}}});
  std::string said;
  while (auto line = host.readLine(90000)) said += *line + "\n";
  EXPECT_EQ(host.wait(), 0) << said;

  // The profile is the user's: listed to them and to root, never to
  // another user.
  EXPECT_EQ(
      run("nmcli --escape no -g connection.permissions connection show Zentrio")
          .second,
      "user:zenactive\n");
  const auto [status, seen] =
      run("runuser -u zenother -- nmcli -t -f NAME connection show");
  EXPECT_EQ(status, 0) << seen;
  EXPECT_THAT(seen, HasSubstr("base"));  // the system's, which all see
  EXPECT_THAT(seen, Not(HasSubstr("Zentrio")));

  // The user's host quit and left the tunnel to NetworkManager.
  EXPECT_THAT(active(), HasSubstr("Zentrio:vpn:activated"));
  // Another user at a seat of their own can neither stop it (nmcli says
  // so but exits 0, hence the listing) nor find it to start it.
  const std::string listedUuid =
      run("nmcli -g connection.uuid connection show Zentrio").second;
  const std::string uuid = listedUuid.substr(0, listedUuid.find('\n'));
  rig::LoginSession other("c6", "zenother", true);
  auto asOther = [&](const char* verb) {
    rig::Child nmcli(
        {{"/usr/bin/nmcli", "connection", verb, uuid}, "zenother", &other, {}});
    std::string answer;
    while (auto line = nmcli.readLine()) answer += *line + "\n";
    return std::pair{nmcli.wait(), answer};
  };
  const std::string downAnswer = asOther("down").second;
  EXPECT_THAT(active(), HasSubstr("Zentrio:vpn:activated")) << downAnswer;
  const auto [upStatus, upAnswer] = asOther("up");
  EXPECT_NE(upStatus, 0) << upAnswer;
  // Root, the administrator, can.
  EXPECT_EQ(run("nmcli connection down " + uuid).first, 0);
}

}  // namespace
}  // namespace zen
