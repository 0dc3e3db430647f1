// The VPN channel's helper link with every real adapter: the GLib main
// queue, the sd-bus connections, the sandbox installer and the real helper
// on a private bus standing in for the system bus, under a sandbox root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "engine/engine_messenger.h"
#include "engine/method_codec.h"
#include "linux/dl_library_loader.h"
#include "linux/glib_main_queue.h"
#include "linux/helper_installer.h"
#include "linux/linux_bundle.h"
#include "linux/linux_process_info.h"
#include "linux/posix_file_manager.h"
#include "linux/sdbus_connection.h"
#include "linux/thread_pool_queue.h"
#include "testing/fake_helper.h"
#include "testing/fake_platform.h"
#include "tests/integration/helper_host.h"
#include "tests/integration/private_bus.h"
#include "tests/integration/test_main_context.h"
#include "update/in_app_update.h"
#include "vpn_channel/helper_backend.h"
#include "vpn_channel/quit_handler.h"
#include "vpn_channel/vpn_plugin.h"

namespace zen {
namespace {

namespace fs = std::filesystem;
using engine::MethodError;
using engine::MethodReply;

const std::string kBundle = ZEN_BUNDLE_DIR;
const std::string kHelperInBundle = kBundle + "/libexec/com.zentrio.mac.helper";

// One host: real adapters around a plug-in, on a main context this test
// iterates.
class Host {
 public:
  Host(const testing::PrivateBus& bus, const std::string& root,
       int refuseAtStep = 0)
      : host_(main_.queue(), bus.address(), root, refuseAtStep) {}
  ~Host() {
    host_.endPlugin();
    main_.spinUntil([] { return false; }, 50);
  }

  bool spinUntil(const std::function<bool()>& done, int limitMs = 20000) {
    return main_.spinUntil(done, limitMs);
  }

  // A setting routed to the helper; its answer lands in `*answer`.
  void routeForce(std::optional<MethodReply>* answer) {
    link().routeHelperSetting(
        std::make_unique<engine::MethodResult>(
            "set_force_routing",
            [answer](MethodReply reply) { *answer = std::move(reply); }),
        [this](const HelperProxy& proxy, OnceClosure done) {
          proxy->setForce(plugin().state().dylib, "on", std::move(done));
        });
  }

  // A call from the interface on `channel`, answered through the real
  // messenger; waits for its answer.
  std::optional<MethodReply> call(const char* channel,
                                  const std::string& method,
                                  engine::EncodableValue arguments = {}) {
    std::optional<MethodReply> answer;
    host_.messenger().deliverFromInterface(
        channel,
        engine::StandardMethodCodec::encodeMethodCall(
            {method, std::move(arguments)}),
        [&answer](std::vector<uint8_t> bytes) {
          auto reply = engine::StandardMethodCodec::decodeEnvelope(bytes);
          if (reply.ok()) answer = reply.value();
        });
    spinUntil([&] { return answer.has_value(); });
    return answer;
  }

  VPNPlugin& plugin() { return host_.plugin(); }
  HelperLink& link() { return plugin().helperBackend()->link(); }
  testing::RecordingLog& log() { return host_.log(); }

 private:
  testing::TestMainContext main_;
  testing::HelperHost host_;
};

class HelperLinkE2eTest : public ::testing::Test {
 protected:
  HelperLinkE2eTest() {
    char pattern[] = "/tmp/zen-root-XXXXXX";
    root_ = mkdtemp(pattern);
  }
  ~HelperLinkE2eTest() override { fs::remove_all(root_); }

  std::string installed() const {
    return root_ + "/usr/local/libexec/zentrio/com.zentrio.mac.helper";
  }

  std::string root_;
};

TEST_F(HelperLinkE2eTest, InstallsTheMissingHelperAndTheLinkThenWorks) {
  testing::PrivateBus bus("", {}, root_);
  Host host(bus, root_);
  std::optional<MethodReply> answer;
  host.routeForce(&answer);
  ASSERT_TRUE(host.spinUntil([&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, MethodReply(engine::EncodableValue()));
  EXPECT_EQ(host.link().state(), HelperLink::State::ready);
  EXPECT_TRUE(fs::exists(installed()));
  EXPECT_TRUE(fs::exists(root_ + "/usr/local/share/dbus-1/system-services/"
                                 "com.zentrio.mac.helper.service"));
  EXPECT_TRUE(
      fs::exists(root_ + "/etc/dbus-1/system.d/com.zentrio.mac.helper.conf"));
  // The helper that answered is the installed copy.
  const pid_t pid = bus.ownerPid("com.zentrio.mac.helper");
  ASSERT_GT(pid, 0);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"),
            installed());
}

struct RefusalCase {
  const char* name;
  int refuseAtStep;
  bool unwritableRoot;
  std::string message;
};

TEST_F(HelperLinkE2eTest, EachInstallationFailureReachesTheCaller) {
  const RefusalCase cases[] = {
      {"empty authorization refused", 1, false,
       "Helper installation error. Unable to get a valid empty authorization "
       "reference to load Helper daemon"},
      {"loading authorization refused", 2, false,
       "Helper installation error. Unable to get a valid loading "
       "authorization reference to load Helper daemon"},
      {"installation failed", 0, true,
       "Helper installation error. Error while installing the Helper: The "
       "helper cannot be installed under /proc/zen-no-root: "
       "/proc/zen-no-root cannot be opened: No such file or directory"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::PrivateBus bus("", {}, root_);
    const std::string root = c.unwritableRoot ? "/proc/zen-no-root" : root_;
    Host host(bus, root, c.refuseAtStep);
    std::optional<MethodReply> answer;
    host.routeForce(&answer);
    ASSERT_TRUE(host.spinUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer,
              MethodReply(MethodError{"xpc_connection_error", c.message, {}}));
    EXPECT_FALSE(fs::exists(installed()));
  }
}

TEST_F(HelperLinkE2eTest, AccessRefusedByTheHelperFailsTheWaitWith2000) {
  testing::PrivateBus bus("", {{"ZEN_HELPER_TEST_REFUSE", "1"}}, root_);
  Host host(bus, root_);
  ASSERT_TRUE(host.link().ensureHelperConnection(nullptr));
  std::optional<std::string> code;
  host.link().waitForHelper(
      host.link().helperProxy(nullptr), [] { FAIL() << "ready"; },
      [&code](std::string c) { code = std::move(c); });
  ASSERT_TRUE(host.spinUntil([&] { return code.has_value(); }));
  EXPECT_EQ(*code, "2000");
  EXPECT_EQ(host.link().state(), HelperLink::State::connected);
}

TEST_F(HelperLinkE2eTest, KilledHelperWithTheTunnelOnIsStartedAgain) {
  testing::PrivateBus bus("", {}, root_);
  Host host(bus, root_);
  std::optional<MethodReply> answer;
  host.routeForce(&answer);
  ASSERT_TRUE(host.spinUntil([&] { return answer.has_value(); }));
  host.plugin().state().vpnOn = true;

  const pid_t first = bus.ownerPid("com.zentrio.mac.helper");
  ASSERT_GT(first, 0);
  kill(first, SIGKILL);
  // The interruption reconnects; the new helper gets access, init, the
  // settings and the tunnel start again.
  ASSERT_TRUE(host.spinUntil([&] {
    const pid_t now = bus.ownerPid("com.zentrio.mac.helper");
    return now > 0 && now != first && bus.helperUp() == true;
  }));
  EXPECT_EQ(host.link().state(), HelperLink::State::ready);
  EXPECT_FALSE(host.link().reconnecting());
}

TEST_F(HelperLinkE2eTest, OutdatedHelperIsReinstalledAndTheLinkReconnects) {
  // Every helper this bus starts reports an old build: "0" is older than
  // any version of ours.
  testing::PrivateBus bus("", {{"ZEN_HELPER_TEST_BUILD", "0"}}, root_);
  Host host(bus, root_);
  std::optional<MethodReply> answer;
  host.routeForce(&answer);
  ASSERT_TRUE(host.spinUntil([&] { return answer.has_value(); }));
  const pid_t first = bus.ownerPid("com.zentrio.mac.helper");
  const auto firstInstall = fs::last_write_time(installed());

  host.link().startHelperVersionCheck();
  // Reinstalled: the new program is in place, the old helper was asked to
  // end and the link started the new one. (Not merely "the old one is
  // gone": a call sent in the instant between its end and the host reading
  // of it fails as any call to a vanished helper does.)
  ASSERT_TRUE(host.spinUntil([&] {
    const pid_t owner = bus.ownerPid("com.zentrio.mac.helper");
    return fs::last_write_time(installed()) != firstInstall && owner > 0 &&
           owner != first && !host.link().reconnecting();
  }));
  EXPECT_EQ(host.link().hasUpdate(), true);
  // The link serves the new helper. The old helper's end may still be
  // reported as an interruption, which reconnects once more: wait for the
  // link to settle.
  answer.reset();
  host.routeForce(&answer);
  ASSERT_TRUE(host.spinUntil([&] {
    return answer.has_value() &&
           host.link().state() == HelperLink::State::ready &&
           !host.link().reconnecting();
  })) << "answered "
      << answer.has_value() << ", state "
      << static_cast<int>(host.link().state()) << ", reconnecting "
      << host.link().reconnecting() << ", connection "
      << (host.link().connection() != nullptr) << ", lines "
      << ::testing::PrintToString(host.log().stdoutLines());
  EXPECT_EQ(*answer, MethodReply(engine::EncodableValue()));
  const pid_t now = bus.ownerPid("com.zentrio.mac.helper");
  EXPECT_GT(now, 0);
  EXPECT_NE(now, first);
}

TEST_F(HelperLinkE2eTest, QuitEndsAsSoonAsTheHelperAnswers) {
  testing::PrivateBus bus("", {}, root_);
  Host host(bus, root_);
  std::optional<MethodReply> answer;
  host.routeForce(&answer);
  ASSERT_TRUE(host.spinUntil([&] { return answer.has_value(); }));
  host.plugin().state().vpnOn = true;
  EXPECT_TRUE(runQuitHandler(host.plugin()));
  EXPECT_FALSE(host.plugin().state().vpnOn);
  // The helper exited as asked.
  EXPECT_TRUE(host.spinUntil(
      [&] { return bus.ownerPid("com.zentrio.mac.helper") <= 0; }));
}

// Real time, once: a helper that never answers holds termination for the
// quit handler's whole bound, past the shutdown's own 10 s time-out, which
// cannot run while the main thread waits.
TEST_F(HelperLinkE2eTest, QuitWaitsItsWholeBoundForAHelperThatNeverAnswers) {
  testing::PrivateBus bus("", {{"ZEN_HELPER_TEST_DELAY_MS", "60000"}}, root_);
  Host host(bus, root_);
  ASSERT_TRUE(host.link().ensureHelperConnection(nullptr));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(runQuitHandler(host.plugin()));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(host.plugin().state().vpnOn);
  // The bound is 15 s: never less, and not a longer one (a 20 s or 25 s
  // bound fails here; the slack is for a loaded machine's wake-up).
  EXPECT_GE(waited, std::chrono::seconds(15));
  EXPECT_LT(waited, std::chrono::seconds(19));
}

TEST_F(HelperLinkE2eTest, ASessionThroughTheChannelsAgainstTheRealHelper) {
  testing::PrivateBus bus("", {}, root_);
  Host host(bus, root_);
  using engine::EncodableMap;
  using engine::EncodableValue;
  const MethodReply nothing{EncodableValue()};
  const struct Step {
    const char* channel;
    const char* method;
    EncodableValue arguments;
    MethodReply expected;
  } steps[] = {
      {kVPNChannelName, "access", {}, MethodReply(EncodableValue("0"))},
      {kVPNChannelName, "init", EncodableMap{{"app", "zentrio"}}, nothing},
      {kVPNChannelName, "set_token",
       EncodableMap{{"app", "a"},
                    {"uid", "u"},
                    {"token", "t"},
                    {"device", "d"},
                    {"version", "v"}},
       nothing},
      {kVPNChannelName, "set_hive",
       EncodableMap{{"ip", "203.0.113.1"}, {"port", "443"}, {"hive", "eu"}},
       nothing},
      {kVPNChannelName, "set_force_routing", EncodableMap{{"state", "on"}},
       nothing},
      {kVPNChannelName, "on", EncodableMap{{"tlsMode", "31"}},
       MethodReply(EncodableValue("0"))},
      {kVPNChannelName, "get_status", {}, MethodReply(EncodableValue(true))},
      {kVPNChannelName, "repair_network", {}, MethodReply(EncodableValue("0"))},
      {kVPNChannelName, "off", {}, nothing},
      {kVPNChannelName, "get_status", {}, MethodReply(EncodableValue(false))},
      // The helper installs only signed packages: its refusal is the
      // helper's error, with its own text.
      {kInAppUpdateChannelName, "inAppUpdate",
       EncodableMap{{"installerPath", kHelperInBundle}},
       MethodReply(engine::MethodError{
           "INSTALL_FAILED", "Installer failed",
           EncodableValue(
               "The installer has no usable signature: " + kHelperInBundle +
               ".sig cannot be opened: No such file or directory")})},
      {kInAppUpdateChannelName, "inAppUpdate", EncodableMap{},
       MethodReply(
           engine::MethodError{"INVALID_ARGUMENT", "Invalid arguments", {}})},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.method);
    const std::optional<MethodReply> answer =
        host.call(step.channel, step.method, step.arguments);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, step.expected);
  }
}

}  // namespace
}  // namespace zen
