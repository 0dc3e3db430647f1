#include "plugins/push_messaging_plugin.h"

#include <memory>

#include "engine/method_channel.h"
#include "platform/log.h"

namespace zen {

using engine::EncodableMap;
using engine::EncodableValue;

namespace {

constexpr char kUnavailable[] = "unavailable";
constexpr char kNoService[] =
    "No push service runs on this desktop: there is no device token and no "
    "message can arrive.";

// Notices are allowed (they are shown locally); no badges, lock screen or
// car here.
EncodableMap notificationSettings() {
  constexpr int32_t kNotSupported = -1;
  constexpr int32_t kDisabled = 0;
  constexpr int32_t kEnabled = 1;
  return {{"authorizationStatus", kEnabled},
          {"alert", kEnabled},
          {"announcement", kNotSupported},
          {"badge", kDisabled},
          {"carPlay", kNotSupported},
          {"lockScreen", kNotSupported},
          {"notificationCenter", kEnabled},
          {"showPreviews", kEnabled},
          {"sound", kEnabled},
          {"criticalAlert", kNotSupported},
          {"timeSensitive", kNotSupported},
          {"providesAppNotificationSettings", kNotSupported}};
}

}  // namespace

EncodableMap PushMessagingPlugin::constants(const State& state) {
  return {{"AUTO_INIT_ENABLED", state.autoInitEnabled}};
}

void PushMessagingPlugin::registerWithRegistrar(
    engine::PluginRegistrar& registrar, std::shared_ptr<State> state,
    Log& log) {
  engine::MethodChannel(registrar.messenger(), kPushMessagingChannel)
      .setMethodCallHandler([state, &log, said = std::make_shared<bool>(false)](
                                const engine::MethodCall& call,
                                engine::MethodResultPtr result) {
        const std::string& method = call.method;
        if (method == "Messaging#getAPNSToken") {
          // Never an error on a Mac either: the token is simply not there.
          result->success(EncodableMap{{"token", EncodableValue()}});
        } else if (method == "Messaging#requestPermission" ||
                   method == "Messaging#getNotificationSettings") {
          result->success(notificationSettings());
        } else if (method == "Messaging#setAutoInitEnabled") {
          const auto enabled =
              engine::flagIn(engine::mapOrEmpty(call.arguments), "enabled");
          if (!enabled) {
            return result->error("invalid-argument",
                                 "setAutoInitEnabled needs enabled");
          }
          state->autoInitEnabled = *enabled;
          result->success(EncodableMap{{"isAutoInitEnabled", *enabled}});
        } else if (method == "Messaging#getInitialMessage" ||
                   method ==
                       "Messaging#"
                       "setForegroundNotificationPresentationOptions") {
          // No message ever opened the application; the presentation of
          // messages that never come needs no keeping.
          result->success();
        } else if (method == "Messaging#getToken" ||
                   method == "Messaging#deleteToken" ||
                   method == "Messaging#subscribeToTopic" ||
                   method == "Messaging#unsubscribeFromTopic" ||
                   method == "Messaging#register" ||
                   method == "Messaging#unregister") {
          // What a Mac answers when the messaging service cannot be
          // reached, with the reason in words.
          if (!*said) {
            log.systemLog("push messaging: no push service on this desktop");
            *said = true;
          }
          result->error(
              kUnavailable, kNoService,
              EncodableMap{{"code", kUnavailable}, {"message", kNoService}});
        } else {
          result->notImplemented();
        }
      });
}

}  // namespace zen
