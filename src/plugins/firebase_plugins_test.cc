// The analytics and push-messaging core's generated APIs and the push
// messaging channel, answered as their macOS implementations answer them
// (the latter where no push service can be reached).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/method_codec.h"
#include "plugins/firebase_core_plugin.h"
#include "plugins/push_messaging_plugin.h"
#include "testing/fake_platform.h"
#include "testing/interface_client.h"

namespace zen {
namespace {

using engine::CustomValue;
using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodReply;

const std::string kCore = std::string(kFirebaseCoreApi) + ".";
const std::string kApp = std::string(kFirebaseAppApi) + ".";

EncodableValue options(const char* apiKey, size_t fields = 15) {
  EncodableList list(fields);
  list[0] = apiKey;
  list[1] = "1:42:ios:abc";
  list[2] = "42";
  list[3] = "zentrio-test";
  return CustomValue(kFirebaseOptionsTag, std::move(list));
}

class FirebaseTest : public ::testing::Test {
 protected:
  void registerPlugins() {
    auto state = std::make_shared<PushMessagingPlugin::State>();
    FirebaseCorePlugin::registerWithRegistrar(
        registry_.registrarForPlugin("MessagingCorePlugin"), fakes_.bundle,
        [state] {
          return EncodableMap{
              {kPushMessagingChannel, PushMessagingPlugin::constants(*state)}};
        });
    PushMessagingPlugin::registerWithRegistrar(
        registry_.registrarForPlugin("PushMessagingPlugin"), state, fakes_.log);
  }

  EncodableList message(const std::string& channel, EncodableValue arguments) {
    auto list = client_.sendForList(channel, arguments, fakes_.mainQueue);
    EXPECT_TRUE(list) << channel;
    return list.value_or(EncodableList{});
  }
  MethodReply call(const std::string& method, EncodableValue arguments = {}) {
    std::optional<MethodReply> answer;
    client_.call(kPushMessagingChannel, method, std::move(arguments), &answer);
    fakes_.mainQueue.runUntilIdle();
    EXPECT_TRUE(answer.has_value()) << method;
    return answer.value_or(engine::NotImplemented{});
  }

  // An app's answer, as the generated code decodes it.
  static EncodableValue response(const char* name, EncodableValue opts,
                                 bool autoInit = true) {
    return CustomValue(
        kFirebaseInitializeResponseTag,
        EncodableList{
            name, std::move(opts), true,
            EncodableMap{{kPushMessagingChannel,
                          EncodableMap{{"AUTO_INIT_ENABLED", autoInit}}}}});
  }

  testing::TestPlatform fakes_;
  engine::EngineMessenger messenger_{fakes_.mainQueue};
  engine::EnginePluginRegistry registry_{messenger_};
  testing::InterfaceClient client_{messenger_};
};

TEST_F(FirebaseTest, WithoutOptionsInTheBundleNoAppIsConfigured) {
  // Three of the four: no default app, as a Mac without a complete plist.
  fakes_.bundle.info = {{"Firebase.API_KEY", "key"},
                        {"Firebase.GOOGLE_APP_ID", "1:42:ios:abc"},
                        {"Firebase.GCM_SENDER_ID", "42"}};
  registerPlugins();
  EXPECT_EQ(message(kCore + "initializeCore", {}),
            EncodableList{EncodableValue(EncodableList{})});
}

TEST_F(FirebaseTest, TheBundlesAppAndAppsTheInterfaceConfigures) {
  fakes_.bundle.info = {{"Firebase.API_KEY", "key"},
                        {"Firebase.GOOGLE_APP_ID", "1:42:ios:abc"},
                        {"Firebase.GCM_SENDER_ID", "42"},
                        {"Firebase.PROJECT_ID", "zentrio-test"},
                        {"Firebase.STORAGE_BUCKET", "zentrio-test.app"}};
  registerPlugins();
  EncodableList bundled(15);
  bundled[0] = "key";
  bundled[1] = "1:42:ios:abc";
  bundled[2] = "42";
  bundled[3] = "zentrio-test";
  bundled[6] = "zentrio-test.app";
  const EncodableValue defaultApp =
      response(kFirebaseDefaultApp, CustomValue(kFirebaseOptionsTag, bundled));
  EXPECT_EQ(message(kCore + "initializeCore", {}),
            EncodableList{EncodableValue(EncodableList{defaultApp})});

  // Options of an older interface (14 fields) come back with 15.
  EXPECT_EQ(message(kCore + "initializeApp",
                    EncodableList{"second", options("k2", 14)}),
            EncodableList{response("second", options("k2"))});
  // An app of that name answers as it is.
  EXPECT_EQ(message(kCore + "initializeApp",
                    EncodableList{"second", options("other")}),
            EncodableList{response("second", options("k2"))});
  EXPECT_EQ(message(kCore + "initializeCore", {}).front(),
            EncodableValue(
                EncodableList{defaultApp, response("second", options("k2"))}));

  // Push messaging's own state shows in the answers.
  EXPECT_EQ(
      call("Messaging#setAutoInitEnabled",
           EncodableMap{{"appName", "[DEFAULT]"}, {"enabled", false}}),
      MethodReply(EncodableValue(EncodableMap{{"isAutoInitEnabled", false}})));
  EXPECT_EQ(
      message(kCore + "initializeApp", EncodableList{"second", options("k2")}),
      EncodableList{response("second", options("k2"), false)});

  EXPECT_EQ(message(kApp + "setAutomaticDataCollectionEnabled",
                    EncodableList{"second", false}),
            EncodableList{EncodableValue()});
  EXPECT_EQ(message(kApp + "delete", EncodableList{"second"}),
            EncodableList{EncodableValue()});
  EXPECT_EQ(message(kApp + "delete", EncodableList{"never made"}),
            EncodableList{EncodableValue()});
  EXPECT_EQ(message(kCore + "initializeCore", {}),
            EncodableList{EncodableValue(EncodableList{
                response(kFirebaseDefaultApp,
                         CustomValue(kFirebaseOptionsTag, bundled), false)})});
}

// Older releases' generator (firebase_core_platform_interface's earlier
// test_api.dart: PigeonFirebaseOptions under 128, PigeonInitializeResponse
// under 129) calls channels without the package's name; each form is read
// and answered with its own tags, the apps shared.
TEST_F(FirebaseTest, BothGeneratorsFormsAreServed) {
  registerPlugins();
  const struct {
    const char* release;
    std::string core;
    std::string app;
    uint8_t optionsTag;
    uint8_t responseTag;
  } forms[] = {
      {"older", std::string(kFirebaseCoreApiWithoutPackage) + ".",
       std::string(kFirebaseAppApiWithoutPackage) + ".",
       kFirebaseOlderOptionsTag, kFirebaseOlderInitializeResponseTag},
      {"newer", kCore, kApp, kFirebaseOptionsTag,
       kFirebaseInitializeResponseTag},
  };
  EncodableList fields(15);
  fields[0] = "key";
  fields[1] = "1:42:ios:abc";
  fields[2] = "42";
  fields[3] = "zentrio-test";
  const EncodableValue constants = EncodableMap{
      {kPushMessagingChannel, EncodableMap{{"AUTO_INIT_ENABLED", true}}}};
  for (const auto& f : forms) {
    SCOPED_TRACE(f.release);
    const EncodableValue answer = CustomValue(
        f.responseTag, EncodableList{"app", CustomValue(f.optionsTag, fields),
                                     true, constants});
    EXPECT_EQ(message(f.core + "initializeApp",
                      EncodableList{"app", CustomValue(f.optionsTag, fields)}),
              EncodableList{answer});
    EXPECT_EQ(message(f.core + "initializeCore", {}),
              EncodableList{EncodableValue(EncodableList{answer})});
    EXPECT_EQ(message(f.app + "setAutomaticResourceManagementEnabled",
                      EncodableList{"app", true}),
              EncodableList{EncodableValue()});
  }
}

TEST_F(FirebaseTest, MalformedOptionsAreRefused) {
  registerPlugins();
  EncodableList noProject(15);
  noProject[0] = "k";
  noProject[1] = "a";
  noProject[2] = "s";
  for (const EncodableValue& bad :
       {EncodableValue(CustomValue(kFirebaseOptionsTag, noProject)),
        options("k", 13), EncodableValue(EncodableList{"k", "a", "s", "p"}),
        EncodableValue(
            CustomValue(kFirebaseInitializeResponseTag, EncodableList{}))}) {
    const auto reply =
        message(kCore + "initializeApp", EncodableList{"app", bad});
    ASSERT_EQ(reply.size(), 3u);
    EXPECT_EQ(reply[0], EncodableValue("invalid-arguments"));
  }
  EXPECT_EQ(message(kCore + "initializeCore", {}),
            EncodableList{EncodableValue(EncodableList{})});
}

TEST_F(FirebaseTest, PushMessagingWithoutAPushService) {
  registerPlugins();
  const EncodableMap app{{"appName", "[DEFAULT]"}};
  EXPECT_EQ(call("Messaging#getAPNSToken", app),
            MethodReply(EncodableValue(EncodableMap{{"token", {}}})));
  EXPECT_EQ(call("Messaging#getInitialMessage", app),
            MethodReply(EncodableValue()));
  const MethodReply settings = call("Messaging#getNotificationSettings", app);
  const auto* map = std::get<EncodableValue>(settings).getIf<EncodableMap>();
  ASSERT_TRUE(map);
  EXPECT_EQ(*map->find("authorizationStatus"), EncodableValue(int32_t{1}));
  EXPECT_EQ(*map->find("carPlay"), EncodableValue(int32_t{-1}));
  EXPECT_EQ(call("Messaging#requestPermission", app), settings);

  for (const char* method :
       {"Messaging#getToken", "Messaging#deleteToken",
        "Messaging#subscribeToTopic", "Messaging#unsubscribeFromTopic"}) {
    const MethodReply reply = call(method, app);
    const auto* error = std::get_if<engine::MethodError>(&reply);
    ASSERT_TRUE(error) << method;
    EXPECT_EQ(error->code, "unavailable");
    // The interface reads the code and message from the details.
    EXPECT_EQ(error->details,
              EncodableValue(EncodableMap{{"code", "unavailable"},
                                          {"message", *error->message}}));
  }
  EXPECT_THAT(fakes_.log.systemLines(),
              ::testing::ElementsAre(
                  "push messaging: no push service on this desktop"));
  EXPECT_EQ(call("Messaging#sendMessage", app),
            MethodReply(engine::NotImplemented{}));
}

}  // namespace
}  // namespace zen
