// The application shell's logic: registration order, reopen, universal
// links. The plug-ins' shared instances are process-wide, so these tests
// share one installed set of fakes in a binary of their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "engine/engine_messenger.h"
#include "engine/method_codec.h"
#include "shell/app_delegate.h"
#include "shell/deep_link_plugin.h"
#include "shell/own_channels.h"
#include "shell/page_policy.h"
#include "shell/plugin_registrant.h"
#include "testing/fake_platform.h"
#include "testing/interface_client.h"

namespace zen {
namespace {

using ::testing::ElementsAreArray;

// Built and installed on first use, then shared by the tests of this binary. The object is never
// deleted, so the plug-ins' process-wide instances can refer to it until the process ends.
testing::TestPlatform& fakes() {
  static auto* platform = [] {
    auto* p = new testing::TestPlatform();
    Platform::install(p->platform());
    return p;
  }();
  return *platform;
}

// Each test gets a fresh messenger and registry, wired to the shared fakes by the full
// registration. The fixture then plays the interface's side of the deep link channel and notes
// incoming calls in links_.
class ShellTest : public ::testing::Test {
 protected:
  ShellTest() {
    registerAllPlugins(registry_, fakes().platform());
    messenger_.setInterfaceHandler(
        kDeepLinkChannelName,
        [this](std::span<const uint8_t> message, engine::BinaryReply reply) {
          // A call is noted as its method, a space and its argument, such as "onLink" followed by
          // the URL. std::get requires the argument to be a string and throws for another type.
          auto call = engine::StandardMethodCodec::decodeMethodCall(message);
          links_.push_back(call.value().method + " " +
                           std::get<std::string>(call.value().arguments));
          std::move(reply)(
              engine::StandardMethodCodec::encodeSuccessEnvelope({}));
        });
  }

  // The declaration order matters: registry_ is built on messenger_, so messenger_ must be
  // constructed before it and destroyed after it.
  engine::EngineMessenger messenger_{fakes().mainQueue};
  engine::EnginePluginRegistry registry_{messenger_};
  std::vector<std::string> links_;
};

TEST_F(ShellTest, OwnChannelsComeAfterThePublishedPluginsVPNFirst) {
  std::vector<std::string> expected(kPublishedPlugins.begin(),
                                    kPublishedPlugins.end());
  expected.push_back("com.zentrio.app/vpn");
  expected.push_back("com.zentrio.app/inAppUpdate");
  EXPECT_THAT(registry_.registrationOrder(), ElementsAreArray(expected));
  EXPECT_EQ(expected.front(), "DeepLinkPlugin");
}

// A registry whose registrars note, for each channel their plug-in starts
// to serve, the key it was registered under.
class KeyOfEachChannel final : public engine::PluginRegistry {
 public:
  explicit KeyOfEachChannel(engine::BinaryMessenger& messenger)
      : messenger_(messenger) {}

  engine::PluginRegistrar& registrarForPlugin(const std::string& key) override {
    auto& slot = registrars_[key];
    if (!slot) slot = std::make_unique<Noting>(messenger_, key, keys);
    return slot->registrar;
  }

  std::map<std::string, std::string> keys;  // channel -> key

 private:
  struct Noting final : engine::BinaryMessenger {
    Noting(engine::BinaryMessenger& inner, std::string key,
           std::map<std::string, std::string>& keys)
        : inner(inner), key(std::move(key)), keys(keys), registrar(*this) {}
    void send(const std::string& channel, std::vector<uint8_t> message,
              engine::BinaryReply reply) override {
      inner.send(channel, std::move(message), std::move(reply));
    }
    void setMessageHandler(const std::string& channel,
                           engine::BinaryMessageHandler handler) override {
      keys[channel] = key;
      inner.setMessageHandler(channel, std::move(handler));
    }
    engine::BinaryMessenger& inner;
    std::string key;
    std::map<std::string, std::string>& keys;
    engine::PluginRegistrar registrar;
  };

  engine::BinaryMessenger& messenger_;
  std::map<std::string, std::unique_ptr<Noting>> registrars_;
};

// Each plug-in's registrar is the one its package's macOS implementation
// asks for, its class name; the own channels' are their channels' names.
TEST_F(ShellTest, EachPlugInIsRegisteredUnderItsPackagesClassName) {
  KeyOfEachChannel registry(messenger_);
  registerAllPlugins(registry, fakes().platform());
  const struct {
    const char* channel;
    const char* key;
  } cases[] = {
      {"com.zentrio.app/deep_link", "DeepLinkPlugin"},
      {"dev.fluttercommunity.plus/connectivity", "ConnectivityPlusPlugin"},
      {"dev.fluttercommunity.plus/device_info", "DeviceInfoPlusMacosPlugin"},
      {"dev.flutter.pigeon.firebase_core_platform_interface."
       "FirebaseCoreHostApi.initializeCore",
       "FLTFirebaseCorePlugin"},
      {"plugins.flutter.io/firebase_messaging", "FLTFirebaseMessagingPlugin"},
      {"plugins.it_nomads.com/flutter_secure_storage",
       "FlutterSecureStorageDarwinPlugin"},
      {"dev.fluttercommunity.plus/package_info", "FPPPackageInfoPlusPlugin"},
      {"dev.flutter.pigeon.path_provider_foundation.PathProviderApi."
       "getDirectoryPath",
       "PathProviderPlugin"},
      {"dev.leanflutter.plugins/screen_retriever",
       "ScreenRetrieverMacosPlugin"},
      {"dev.flutter.pigeon.shared_preferences_foundation."
       "LegacyUserDefaultsApi.getAll",
       "SharedPreferencesPlugin"},
      {"com.zentrio.app/vpn", "com.zentrio.app/vpn"},
      {"com.zentrio.app/inAppUpdate", "com.zentrio.app/inAppUpdate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    const auto found = registry.keys.find(c.channel);
    ASSERT_NE(found, registry.keys.end());
    EXPECT_EQ(found->second, c.key);
  }
  // The headless host registers the two own channels alone, as these.
  KeyOfEachChannel own(messenger_);
  registerOwnChannels(own, fakes().platform());
  EXPECT_EQ(
      own.keys,
      (std::map<std::string, std::string>{
          {"com.zentrio.app/vpn", "com.zentrio.app/vpn"},
          {"com.zentrio.app/inAppUpdate", "com.zentrio.app/inAppUpdate"}}));
}

// The plug-ins this host serves answer on their channels; the others are
// still placeholders, whose channels nobody answers.
TEST_F(ShellTest, ServedPluginsAnswerAndPlaceholdersDoNot) {
  const struct {
    const char* channel;
    const char* method;
    bool served;
  } cases[] = {
      {"dev.fluttercommunity.plus/package_info", "getAll", true},
      {"dev.fluttercommunity.plus/device_info", "getDeviceInfo", true},
      {"dev.fluttercommunity.plus/connectivity", "check", true},
      {"plugins.flutter.io/firebase_messaging", "Messaging#getAPNSToken", true},
      // Served only where the window's process gives it its database port.
      {"com.tekartik.sqflite", "getDatabasesPath", false},
      {"dev.fluttercommunity.plus/share", "share", false},
  };
  testing::InterfaceClient client(messenger_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    // Stays empty until a reply arrives, which tells silence apart from a not-implemented reply.
    std::optional<engine::MethodReply> answer;
    client.call(c.channel, c.method, {}, &answer);
    // Replies travel through the fake main queue, so the answer is checked after it has been
    // drained.
    fakes().mainQueue.runUntilIdle();
    // Placeholders too must produce a reply; what differs is its kind, and the next check takes a
    // plain value to mean served.
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(std::holds_alternative<engine::EncodableValue>(*answer),
              c.served);
  }
}

// Writes its calls to a log shared with FakeApplication, so that a test can check the order across
// windows and application. The log pointer has no default and must be set before a call that
// writes to it.
struct FakeWindow : AppWindow {
  bool visible = false;
  std::vector<std::string>* log;
  bool isVisible() const override { return visible; }
  void setVisible() override {
    visible = true;
    log->push_back("show");
  }
  void presentAndFocus() override { log->push_back("front"); }
};

struct FakeApplication : Application {
  std::vector<AppWindow*> list;
  std::vector<std::string>* log;
  std::vector<AppWindow*> windows() override { return list; }
  void activateIgnoringOtherApps() override { log->push_back("activate"); }
};

TEST_F(ShellTest, ReopenBringsHiddenWindowsBack) {
  AppDelegate delegate;
  EXPECT_FALSE(delegate.applicationShouldTerminateAfterLastWindowClosed());
  std::vector<std::string> log;
  FakeWindow hidden, shown;
  hidden.log = shown.log = &log;
  shown.visible = true;
  FakeApplication app;
  app.log = &log;
  app.list = {&hidden, &shown};

  // With true as the second argument, the delegate must leave even the hidden window alone.
  EXPECT_TRUE(delegate.applicationShouldHandleReopen(app, true));
  EXPECT_TRUE(log.empty()) << "a visible window: nothing to do";

  EXPECT_TRUE(delegate.applicationShouldHandleReopen(app, false));
  // The first three entries belong to the hidden window, which is shown, brought to the front and
  // followed by an activation; the last two belong to the visible one, which is not shown again.
  EXPECT_EQ(log, (std::vector<std::string>{"show", "front", "activate", "front",
                                           "activate"}));

  app.list.clear();
  log.clear();
  EXPECT_TRUE(delegate.applicationShouldHandleReopen(app, false));
  EXPECT_TRUE(log.empty());
}

TEST_F(ShellTest, UniversalLinksReachTheInterfaceAndTheAnswerIsFalse) {
  const struct {
    const char* url;
    bool delivered;
  } cases[] = {
      {"https://eu.zentrio.example/open", true},
      {"https://eu.zentrio.example/open?code=1#x", true},
      {"https://eu.zentrio.example/opened", false},
      {"https://eu.zentrio.example/other/open", false},
      {"http://eu.zentrio.example/open", false},
      {"https://eu.zentrio.example", false},
      {"zentrio://open", false},
      // The host ends at the first "/", "?" or "#".
      {"https://x.example?a=/open", false},
      {"https://x.example#/open", false},
      {"https://zentrio.example/open", true},
      {"https://deep.eu.zentrio.example/open", true},
      {"https://EU.Zentrio.Example/open", true},
      {"https://zentrio.example.evil.test/open", false},
      {"https://evilzentrio.example/open", false},
      {"https://zentrio.example@evil.test/open", false},
      {"https://evil.test@zentrio.example/open", false},
      {"https://zentrio.example:8443/open", false},
      {"https://zentrio.example%2Fopen", false},
      {"https://exact.other.example/open", true},
      {"https://sub.exact.other.example/open", false},
      {"https://other.example/open", false},
  };
  AppDelegate delegate;
  // The first entry covers zentrio.example and its subdomains, the second one exact host. The
  // third has another service prefix, so other.example must stay undelivered although the wildcard
  // would match it.
  delegate.setAssociatedDomains({"applinks:*.zentrio.example",
                                 "applinks:exact.other.example",
                                 "webcredentials:*.other.example"});
  for (const auto& c : cases) {
    links_.clear();
    // False is expected for delivered links as well, so delivery is judged by links_ and not by
    // the answer.
    EXPECT_FALSE(delegate.continueUserActivity(c.url)) << c.url;
    fakes().mainQueue.runUntilIdle();
    EXPECT_EQ(links_.size(), c.delivered ? 1u : 0u) << c.url;
    if (c.delivered) {
      // The URL arrives unchanged, with query, fragment and letter case, though its host is
      // compared in lower case.
      EXPECT_EQ(links_[0], std::string("onLink ") + c.url);
    }
  }
}

struct PageCase {
  const char* uri;
  bool userAction;
  NavigationVerdict verdict;
};

TEST(PagePolicyTest, OnlyTheInterfacesOwnPagesLoad) {
  // The final slash is required: without it isInterfacePage refuses every address, and the load
  // cases would fail.
  constexpr char kUi[] = "file:///opt/zentrio/ui/";
  // Several refusals rest on different rules: the bare folder has nothing after the prefix,
  // "ui-evil" differs where the slash should be, "a//b" has an empty segment, and "%2e%2e" is
  // refused for its percent sign without being decoded. The sub/page.html case loads without a
  // click, since interface pages need none.
  const PageCase cases[] = {
      {"file:///opt/zentrio/ui/index.html", true, NavigationVerdict::load},
      {"file:///opt/zentrio/ui/index.html#settings", true,
       NavigationVerdict::load},
      {"file:///opt/zentrio/ui/sub/page.html?x=1", false,
       NavigationVerdict::load},
      {"file:///opt/zentrio/ui/", true, NavigationVerdict::refuse},
      {"file:///opt/zentrio/ui/../lib/core.dylib", true,
       NavigationVerdict::refuse},
      {"file:///opt/zentrio/ui/%2e%2e/secret", true, NavigationVerdict::refuse},
      {"file:///opt/zentrio/ui/a//b", true, NavigationVerdict::refuse},
      {"file:///opt/zentrio/ui-evil/index.html", true,
       NavigationVerdict::refuse},
      {"file:///etc/passwd", true, NavigationVerdict::refuse},
      {"https://zentrio.example/help", true, NavigationVerdict::openInBrowser},
      {"https://zentrio.example/help", false, NavigationVerdict::refuse},
      {"http://zentrio.example/help", true, NavigationVerdict::refuse},
      {"data:text/html,<script>x</script>", false, NavigationVerdict::refuse},
      {"about:blank", false, NavigationVerdict::refuse},
      {"javascript:alert(1)", true, NavigationVerdict::refuse},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(decideNavigation(c.uri, kUi, c.userAction), c.verdict);
  }
  EXPECT_EQ(loggableUri("https://x.example/p?token=secret#f"),
            "https://x.example/p");
}

}  // namespace
}  // namespace zen
