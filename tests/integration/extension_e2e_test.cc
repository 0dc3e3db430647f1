// The VPN channel on the extension back-end with every real adapter: the
// tunnel preferences file under a sandbox root, the provider supervisor and
// the real provider, a STUN responder on loopback, the GLib main queue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "engine/engine_messenger.h"
#include "engine/json_values.h"
#include "engine/method_codec.h"
#include "linux/dl_library_loader.h"
#include "linux/linux_bundle.h"
#include "linux/posix_file_manager.h"
#include "linux/tunnel_adapters.h"
#include "testing/fake_platform.h"
#include "testing/stun_responder.h"
#include "tests/chaos/vocabulary.h"
#include "tests/contract/tunnel_backend_contract.h"
#include "tests/integration/detached_processes.h"
#include "tests/integration/extension_bundle.h"
#include "tests/integration/test_main_context.h"
#include "tests/integration/vpn_channel_driver.h"
#include "vpn_channel/quit_handler.h"
#include "vpn_channel/vpn_plugin.h"

namespace zen {
namespace {

using testing::TunnelBackendContract;

namespace fs = std::filesystem;
using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodReply;

class ExtensionE2eTest : public ::testing::Test {
 protected:
  // One run of the host: its tunnel adapters, its VPN channel.
  struct Host {
    explicit Host(ExtensionE2eTest& test)
        : tunnel(*test.bundle_, test.root_, test.main_.queue()),
          messenger(test.main_.queue()),
          registry(messenger),
          driver(test.main_, messenger, platform) {
      platform.mainQueue = &test.main_.queue();
      platform.bundle = test.bundle_.get();
      platform.fileManager = test.files_.get();
      platform.log = &test.log_;
      platform.libraryLoader = &test.libraries_;
      tunnel.install(platform);
      plugin = std::make_shared<VPNPlugin>(platform);
      VPNPlugin::registerInstance(plugin,
                                  registry.registrarForPlugin(kVPNChannelName));
    }
    ~Host() { plugin.reset(); }

    TunnelAdapters tunnel;
    Platform platform;
    engine::EngineMessenger messenger;
    engine::EnginePluginRegistry registry;
    testing::VpnChannelDriver driver;
    std::shared_ptr<VPNPlugin> plugin;
  };

  ExtensionE2eTest() {
    char pattern[] = "/tmp/zen-ext-XXXXXX";
    scratch_ = mkdtemp(pattern);
    bundle_ = std::make_unique<LinuxBundle>(
        testing::extensionBundle(scratch_ / "bundle").string());
    root_ = SystemRoot((scratch_ / "root").string());
    files_ = std::make_unique<PosixFileManager>(root_);
    host_ = std::make_unique<Host>(*this);
  }
  ~ExtensionE2eTest() override {
    host_.reset();
    // A provider still running ends with its folder.
    testing::removeFolder(scratch_);
  }

  // The host quits through its quit path and a new one starts.
  void restartHost() {
    EXPECT_TRUE(runQuitHandler(*host_->plugin));
    host_.reset();
    host_ = std::make_unique<Host>(*this);
  }

  std::optional<MethodReply> call(const std::string& method,
                                  EncodableValue arguments = {}) {
    return host_->driver.call(method, std::move(arguments));
  }
  bool statusBecomes(bool up) { return host_->driver.statusBecomes(up); }
  std::shared_ptr<VPNConnection> connection() {
    return host_->driver.connection();
  }
  nlohmann::json providerSettings() { return host_->driver.providerSettings(); }
  void handOverSettings(const std::string& ip) {
    host_->driver.handOverSettings(ip, "t\"oken");
  }

  nlohmann::json storeFile() const {
    std::ifstream in(root_.map(TunnelAdapters::kPreferencesPath));
    // With exceptions off, a missing or broken file yields a discarded value, so is_object() is
    // false and the test fails with a message instead of throwing.
    return nlohmann::json::parse(in, nullptr, false);
  }

  fs::path scratch_;
  testing::TestMainContext main_;
  std::unique_ptr<LinuxBundle> bundle_;
  SystemRoot root_;
  std::unique_ptr<PosixFileManager> files_;
  testing::RecordingLog log_;
  DlLibraryLoader libraries_;
  std::unique_ptr<Host> host_;
};

TEST_F(ExtensionE2eTest, AccessCreatesTheConfigurationInTheStore) {
  ASSERT_TRUE(host_->plugin->state().hasPacketTunnel);
  EXPECT_EQ(call("access"), MethodReply(EncodableValue()));
  const nlohmann::json store = storeFile();
  ASSERT_TRUE(store.is_object()) << "the store parses";
  ASSERT_EQ(store["configurations"].size(), 1u);
  const auto& entry = store["configurations"][0];
  EXPECT_EQ(entry["owner"], "com.zentrio.app");
  EXPECT_EQ(entry["enabled"], true);
  EXPECT_EQ(entry["localizedDescription"], "Zentrio");
  EXPECT_EQ(entry["protocolConfiguration"],
            (nlohmann::json{{"serverAddress", "Zentrio"},
                            {"disconnectOnSleep", false}}));
  EXPECT_FALSE(entry["identifier"].get<std::string>().empty());

  // A second access finds it.
  call("access");
  EXPECT_EQ(storeFile()["configurations"].size(), 1u);
}

TEST_F(ExtensionE2eTest, SessionOnSettingsStunKillAndOff) {
  testing::StunResponder stun;
  call("access");
  call("init", EncodableMap{{"app", "zentrio"}, {"device_name", "box"}});
  handOverSettings("10.0.0.1");
  EXPECT_EQ(call("get_status"), MethodReply(EncodableValue(false)));

  EXPECT_EQ(call("on", EncodableMap{{"tlsMode", "12"}}),
            MethodReply(EncodableValue(std::string("0"))));
  ASSERT_TRUE(statusBecomes(true));
  nlohmann::json settings = providerSettings();
  EXPECT_EQ(settings["ip"], "10.0.0.1");
  EXPECT_EQ(settings["tlsMode"], "12");
  EXPECT_EQ(settings["deviceName"], "box");
  EXPECT_EQ(settings["rules"], ".*");
  EXPECT_EQ(settings["token"], "(set)");

  // A setting while connected reaches the provider.
  handOverSettings("10.0.0.2");
  EXPECT_EQ(providerSettings()["ip"], "10.0.0.2");

  const auto reply = host_->driver.stunReply("127.0.0.1", stun.port());
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply->find("ip"), EncodableValue("127.0.0.1"));
  EXPECT_TRUE(reply->find("id"));

  // The provider dies: disconnected, and the next "on" brings it back.
  const pid_t provider =
      static_cast<ProviderConnection&>(*connection()).providerPid();
  ASSERT_GT(provider, 0);
  ASSERT_EQ(kill(provider, SIGKILL), 0);
  ASSERT_TRUE(statusBecomes(false));
  EXPECT_EQ(call("on"), MethodReply(EncodableValue(std::string("0"))));
  ASSERT_TRUE(statusBecomes(true));

  EXPECT_EQ(call("off"), MethodReply(EncodableValue()));
  ASSERT_TRUE(statusBecomes(false));
  auto ended = connection();
  EXPECT_TRUE(main_.spinUntil(
      [&] { return ended->status() == VPNStatus::kDisconnected; }));

  // Quitting leaves the tunnel alone and returns at once.
  EXPECT_TRUE(runQuitHandler(*host_->plugin));
  for (const auto& line : log_.systemLines()) {
    EXPECT_EQ(line.find("t\"oken"), std::string::npos) << line;
  }
}

// Quitting leaves the tunnel to the user's provider: the next host's
// "access" finds it connected, and its "off" ends it.
TEST_F(ExtensionE2eTest, TheTunnelOutlivesTheHostAndTheNextHostTurnsItOff) {
  call("access");
  handOverSettings("10.0.0.3");
  EXPECT_EQ(call("on"), MethodReply(EncodableValue(std::string("0"))));
  ASSERT_TRUE(statusBecomes(true));
  const pid_t provider =
      static_cast<ProviderConnection&>(*connection()).providerPid();

  restartHost();
  EXPECT_EQ(kill(provider, 0), 0) << "the provider outlives its host";
  EXPECT_EQ(call("access"), MethodReply(EncodableValue()));
  EXPECT_TRUE(statusBecomes(true));
  EXPECT_EQ(providerSettings()["ip"], "10.0.0.3");
  EXPECT_EQ(call("off"), MethodReply(EncodableValue()));
  EXPECT_TRUE(statusBecomes(false));
}

// No "access" came before, so the store holds no configuration; that is reported even though
// server and port are missing too.
TEST_F(ExtensionE2eTest, StunWithoutAConfigurationIsAnError) {
  EXPECT_EQ(call("get_stun_ip"),
            MethodReply(engine::MethodError{
                "STUN_ERROR", "VPN Manager not found", {}}));
}

// Exactly-once with the real provider killed at random moments: seeded
// schedules of every VPN channel call, sent in any order while the provider
// comes and goes. Each call is answered once, from its method's vocabulary,
// by its deadline (real time, with slack for a loaded machine). The kills
// are main-queue timers: the provider dies in its own time all the same.
TEST_F(ExtensionE2eTest, EveryCallIsAnsweredOnceWhileTheProviderDies) {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  constexpr auto kSlack = 3s;
  struct Sent : chaos::Call {
    Clock::time_point at;
    std::vector<std::pair<MethodReply, Clock::time_point>> answers;
  };
  testing::StunResponder stun;
  call("access");
  handOverSettings("10.0.0.1");
  const auto [first, count] = chaos::seedsFromEnvironment(
      "ZEN_PROVIDER_CHAOS_SCHEDULES", "ZEN_PROVIDER_CHAOS_SEED", 4);
  for (uint64_t seed = first; seed < first + count; ++seed) {
    SCOPED_TRACE("replay: ZEN_PROVIDER_CHAOS_SEED=" + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto pick = [&rng](size_t n) {
      return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
    };
    EXPECT_EQ(call("on"), MethodReply(EncodableValue(std::string("0"))));
    for (size_t i = 0, kills = pick(4); i < kills; ++i) {
      main_.queue().postAfter(std::chrono::milliseconds(pick(1500)), [this] {
        auto running = connection();
        const pid_t pid =
            running ? static_cast<ProviderConnection&>(*running).providerPid()
                    : 0;
        if (pid > 0) kill(pid, SIGKILL);
      });
    }
    std::deque<Sent> calls;
    const size_t steps = 10 + pick(20);
    for (size_t i = 0; i < steps; ++i) {
      auto [method, arguments] =
          chaos::vpnCalls()[pick(chaos::vpnCalls().size())];
      if (std::string_view(method) == "get_stun_ip" && pick(2) == 0) {
        arguments =
            EncodableMap{{"server", "127.0.0.1"}, {"port", stun.port()}};
      }
      calls.push_back({});
      calls.back().method = method;
      calls.back().at = Clock::now();
      Sent* sent = &calls.back();
      host_->messenger.deliverFromInterface(
          kVPNChannelName,
          engine::StandardMethodCodec::encodeMethodCall(
              {method, std::move(arguments)}),
          [sent](std::vector<uint8_t> bytes) {
            sent->answers.emplace_back(chaos::replyFrom(bytes), Clock::now());
          });
      const auto until = Clock::now() + (pick(4) == 0 ? 300ms : 10ms);
      main_.spinUntil([&] { return Clock::now() >= until; });
    }
    auto allAnswered = [&] {
      return std::all_of(calls.begin(), calls.end(),
                         [](const Sent& c) { return !c.answers.empty(); });
    };
    // Until every deadline has passed, so that a late second answer shows.
    Clock::time_point latest = Clock::now();
    for (const Sent& c : calls) {
      latest = std::max(latest, c.at + chaos::deadline(c, true) + 100ms);
    }
    main_.spinUntil([&] { return Clock::now() >= latest; }, 10000);
    EXPECT_TRUE(allAnswered());
    for (const Sent& c : calls) {
      ASSERT_EQ(c.answers.size(), 1u) << c.method;
      const auto& [reply, at] = c.answers[0];
      EXPECT_TRUE(chaos::inVocabulary(c, reply, /*extension=*/true))
          << c.method << ": " << jsonFromReply(reply).dump();
      EXPECT_LE(at - c.at, chaos::deadline(c, true) + kSlack) << c.method;
    }
  }
  // The tunnel still works after it all.
  EXPECT_EQ(call("off"), MethodReply(EncodableValue()));
  EXPECT_EQ(call("on"), MethodReply(EncodableValue(std::string("0"))));
  EXPECT_TRUE(statusBecomes(true));
}

// The embedded fallback under the back-end contract: the store under a
// sandbox root and the real provider.
class FallbackBackend final : public testing::BackendUnderTest {
 public:
  FallbackBackend() {
    char pattern[] = "/tmp/zen-contract-XXXXXX";
    scratch_ = mkdtemp(pattern);
    bundle_ = std::make_unique<LinuxBundle>(
        testing::extensionBundle(scratch_ / "bundle").string());
    restartHost();
  }
  ~FallbackBackend() override {
    adapters_.reset();
    testing::removeFolder(scratch_);
  }

  testing::TestMainContext& main() override { return main_; }
  TunnelPreferences& preferences() override {
    return *platform_.tunnelPreferences;
  }
  VPNConnections& connections() override { return *platform_.vpnConnections; }
  StartOptions startOptions() override {
    return {{"ip", "10.0.0.1"}, {"hive", "eu"}};
  }
  void restartHost() override {
    platform_ = Platform();
    adapters_.reset();
    adapters_ = std::make_unique<TunnelAdapters>(
        *bundle_, SystemRoot((scratch_ / "root").string()), main_.queue());
    adapters_->install(platform_);
  }

 private:
  fs::path scratch_;
  testing::TestMainContext main_;
  std::unique_ptr<LinuxBundle> bundle_;
  std::unique_ptr<TunnelAdapters> adapters_;
  Platform platform_;
};

INSTANTIATE_TEST_SUITE_P(
    EmbeddedFallback, TunnelBackendContract,
    ::testing::Values(testing::BackendFactory{
        "Fallback", [] { return std::make_unique<FallbackBackend>(); }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zen
