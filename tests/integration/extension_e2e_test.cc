// The VPN channel on the extension back-end with every real adapter: the
// tunnel preferences file under a sandbox root, the provider supervisor and
// the real provider, a STUN responder on loopback, the GLib main queue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "engine/engine_messenger.h"
#include "engine/method_codec.h"
#include "linux/dl_library_loader.h"
#include "linux/linux_bundle.h"
#include "linux/posix_file_manager.h"
#include "linux/tunnel_adapters.h"
#include "testing/fake_platform.h"
#include "testing/stun_responder.h"
#include "tests/integration/test_main_context.h"
#include "vpn_channel/quit_handler.h"
#include "vpn_channel/vpn_plugin.h"

namespace zen {
namespace {

namespace fs = std::filesystem;
using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodReply;

const fs::path kBundle = ZEN_BUNDLE_DIR;

// A bundle that carries the provider: the build's bundle items, linked,
// plus plugins/PacketTunnel.appex.
fs::path extensionBundle(const fs::path& at) {
  fs::create_directories(at / "plugins");
  for (const char* item : {"Info.json", "lib", "share", "bin"}) {
    fs::create_symlink(kBundle / item, at / item);
  }
  fs::create_directory_symlink(ZEN_PROVIDER_APPEX,
                               at / "plugins" / "PacketTunnel.appex");
  return at;
}

class ExtensionE2eTest : public ::testing::Test {
 protected:
  ExtensionE2eTest() {
    char pattern[] = "/tmp/zen-ext-XXXXXX";
    scratch_ = mkdtemp(pattern);
    bundle_ = std::make_unique<LinuxBundle>(
        extensionBundle(scratch_ / "bundle").string());
    root_ = SystemRoot((scratch_ / "root").string());
    files_ = std::make_unique<PosixFileManager>(root_);
    tunnel_ = std::make_unique<TunnelAdapters>(*bundle_, root_, main_.queue());
    platform_.mainQueue = &main_.queue();
    platform_.bundle = bundle_.get();
    platform_.fileManager = files_.get();
    platform_.log = &log_;
    platform_.libraryLoader = &libraries_;
    tunnel_->install(platform_);
    plugin_ = std::make_shared<VPNPlugin>(platform_);
    VPNPlugin::registerInstance(plugin_,
                                registry_.registrarForPlugin(kVPNChannelName));
  }
  ~ExtensionE2eTest() override {
    plugin_.reset();
    tunnel_.reset();  // ends a provider still running
    fs::remove_all(scratch_);
  }

  std::optional<MethodReply> call(const std::string& method,
                                  EncodableValue arguments = {}) {
    std::optional<MethodReply> answer;
    messenger_.deliverFromInterface(
        kVPNChannelName,
        engine::StandardMethodCodec::encodeMethodCall(
            {method, std::move(arguments)}),
        [&answer](std::vector<uint8_t> bytes) {
          auto reply = engine::StandardMethodCodec::decodeEnvelope(bytes);
          if (reply.ok()) answer = reply.value();
        });
    main_.spinUntil([&] { return answer.has_value(); });
    return answer;
  }

  bool statusBecomes(bool up) {
    const MethodReply wanted{EncodableValue(up)};
    return main_.spinUntil([&] { return call("get_status") == wanted; });
  }

  nlohmann::json storeFile() const {
    std::ifstream in(root_.map(TunnelAdapters::kPreferencesPath));
    return nlohmann::json::parse(in, nullptr, false);
  }

  // The running provider's connection, as the tunnel manager finds it.
  std::shared_ptr<VPNConnection> connection() {
    std::shared_ptr<VPNConnection> found;
    platform_.tunnelPreferences->loadAll(
        [&](std::vector<TunnelConfiguration> all, auto) {
          if (!all.empty()) {
            found = platform_.vpnConnections->connectionFor(all.front());
          }
        });
    return found;
  }

  // What the provider runs with, by its own account.
  nlohmann::json providerSettings() {
    std::optional<ProviderResponse> answer;
    const std::string ask = R"({"cmd":"settings"})";
    connection()->sendProviderMessage(
        std::vector<uint8_t>(ask.begin(), ask.end()), [&](ProviderResponse r) {
          main_.queue().post([&, r] { answer = r; });
        });
    main_.spinUntil([&] { return answer.has_value(); });
    if (!answer || !*answer) return nullptr;
    return nlohmann::json::parse((*answer)->begin(), (*answer)->end());
  }

  void handOverSettings(const std::string& ip) {
    const MethodReply done{EncodableValue()};
    ASSERT_EQ(call("set_hive",
                   EncodableMap{{"ip", ip}, {"port", "443"}, {"hive", "eu"}}),
              done);
    ASSERT_EQ(call("set_token", EncodableMap{{"app", "zentrio"},
                                             {"uid", "u-1"},
                                             {"token", "t\"oken"},
                                             {"device", "d-1"},
                                             {"version", "1.0"}}),
              done);
    ASSERT_EQ(call("set_force_routing", EncodableMap{{"state", "off"}}), done);
  }

  fs::path scratch_;
  testing::TestMainContext main_;
  std::unique_ptr<LinuxBundle> bundle_;
  SystemRoot root_;
  std::unique_ptr<PosixFileManager> files_;
  testing::RecordingLog log_;
  DlLibraryLoader libraries_;
  std::unique_ptr<TunnelAdapters> tunnel_;
  Platform platform_;
  engine::EngineMessenger messenger_{main_.queue()};
  engine::EnginePluginRegistry registry_{messenger_};
  std::shared_ptr<VPNPlugin> plugin_;
};

TEST_F(ExtensionE2eTest, AccessCreatesTheConfigurationInTheStore) {
  ASSERT_TRUE(plugin_->state().hasPacketTunnel);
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

  auto probe = call("get_stun_ip", EncodableMap{{"server", "127.0.0.1"},
                                                {"port", stun.port()}});
  ASSERT_TRUE(probe);
  const auto* value = std::get_if<EncodableValue>(&*probe);
  ASSERT_TRUE(value);
  const auto* reply = std::get_if<EncodableMap>(value);
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->find("ip"));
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
  EXPECT_TRUE(runQuitHandler(*plugin_));
  for (const auto& line : log_.systemLines()) {
    EXPECT_EQ(line.find("t\"oken"), std::string::npos) << line;
  }
}

TEST_F(ExtensionE2eTest, StunWithoutAConfigurationIsAnError) {
  EXPECT_EQ(call("get_stun_ip"),
            MethodReply(engine::MethodError{
                "STUN_ERROR", "VPN Manager not found", {}}));
}

}  // namespace
}  // namespace zen
