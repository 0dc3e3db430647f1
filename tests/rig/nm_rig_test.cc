// The extension back-end on the real NetworkManager, inside an isolated root
// (tests/rig/nm_rig.sh): the back-end contract, then the VPN channel of a
// host whose tunnel NetworkManager keeps: profiles it lists, a VPN it
// activates with our plug-in service, a tunnel that outlives the host, a
// plug-in that dies, and a message interface closed to strangers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "engine/engine_messenger.h"
#include "engine/method_codec.h"
#include "linux/dl_library_loader.h"
#include "linux/linux_bundle.h"
#include "linux/nm_tunnel_service.h"
#include "linux/posix_file_manager.h"
#include "testing/fake_platform.h"
#include "testing/stun_responder.h"
#include "tests/contract/tunnel_backend_contract.h"
#include "tests/integration/extension_bundle.h"
#include "tests/integration/test_main_context.h"
#include "tests/integration/vpn_channel_driver.h"
#include "tests/rig/rig_support.h"
#include "vpn_channel/quit_handler.h"
#include "vpn_channel/vpn_plugin.h"

namespace zen {
namespace {

namespace fs = std::filesystem;
using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodReply;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TunnelBackendContract;

constexpr char kApp[] = "com.zentrio.app";
// The base connection's gateway: a reachable external gateway for the VPN.
constexpr char kGateway[] = "10.9.9.254";
constexpr char kToken[] = "t\"oken-nm-rig";

// A shell command's output (standard output and error) and status.
std::pair<int, std::string> run(const std::string& command) {
  const int status = rig::shell(command + " > /run/zen-rig/out 2>&1");
  return {status, rig::readFile("/run/zen-rig/out")};
}

std::unique_ptr<NmTunnelService> connectService(MainQueue& queue, Log& log) {
  std::string whyNot;
  auto service = NmTunnelService::connect(kApp, queue, log, &whyNot);
  EXPECT_TRUE(service) << whyNot;
  return service;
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

// The host's VPN channel on NetworkManager, as the window's process wires it.
class RigHost {
 public:
  explicit RigHost(testing::TestMainContext& main, const fs::path& bundle)
      : main_(main),
        bundle_(bundle.string()),
        files_(SystemRoot()),
        service_(connectService(main.queue(), log_)) {
    platform_.mainQueue = &main_.queue();
    platform_.bundle = &bundle_;
    platform_.fileManager = &files_;
    platform_.log = &log_;
    platform_.libraryLoader = &libraries_;
    platform_.tunnelPreferences = &service_->preferences();
    platform_.vpnConnections = &service_->connections();
    plugin_ = std::make_shared<VPNPlugin>(platform_);
    VPNPlugin::registerInstance(plugin_,
                                registry_.registrarForPlugin(kVPNChannelName));
  }
  ~RigHost() {
    plugin_.reset();
    // Work the plug-in posted still uses the ports, as it may in a host,
    // whose ports outlive it: it runs before they go.
    main_.spinUntil([] { return false; }, 200);
    service_.reset();
  }

  std::optional<MethodReply> call(const std::string& method,
                                  EncodableValue arguments = {}) {
    return driver_.call(method, std::move(arguments));
  }
  bool statusBecomes(bool up) {
    if (driver_.statusBecomes(up, 30000)) return true;
    for (const auto& line : log_.systemLines()) {
      ADD_FAILURE() << "host log: " << line;
    }
    return false;
  }
  void handOverSettings(const std::string& ip) {
    driver_.handOverSettings(ip, kToken);
  }
  nlohmann::json providerSettings() { return driver_.providerSettings(); }

  VPNPlugin& plugin() { return *plugin_; }
  const testing::RecordingLog& log() const { return log_; }

 private:
  testing::TestMainContext& main_;
  LinuxBundle bundle_;
  PosixFileManager files_;
  testing::RecordingLog log_;
  DlLibraryLoader libraries_;
  std::unique_ptr<NmTunnelService> service_;
  Platform platform_;
  engine::EngineMessenger messenger_{main_.queue()};
  engine::EnginePluginRegistry registry_{messenger_};
  testing::VpnChannelDriver driver_{main_, messenger_, platform_};
  std::shared_ptr<VPNPlugin> plugin_;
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

  auto probe = host->call("get_stun_ip", EncodableMap{{"server", "127.0.0.1"},
                                                      {"port", stun.port()}});
  ASSERT_TRUE(probe);
  const auto* value = std::get_if<EncodableValue>(&*probe);
  ASSERT_TRUE(value);
  const auto* reply = std::get_if<EncodableMap>(value);
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->find("ip"));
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

}  // namespace
}  // namespace zen
