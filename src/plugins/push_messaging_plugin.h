// PushMessagingPlugin: the push-messaging plug-in's channel as its macOS
// implementation answers it where no push service can be reached: a Linux
// desktop has none. No token ever comes, so the interface's own check
// raises "apns-token-not-set" before it asks for one; what it may still
// ask is answered as on a Mac without the service. Main queue only.
#pragma once

#include "engine/encodable_value.h"
#include "engine/plugin_registrar.h"

namespace zen {

class Log;

inline constexpr char kPushMessagingChannel[] =
    "plugins.flutter.io/firebase_messaging";

class PushMessagingPlugin final {
 public:
  struct State {
    bool autoInitEnabled = true;  // as the messaging library starts
  };
  static void registerWithRegistrar(engine::PluginRegistrar& registrar,
                                    std::shared_ptr<State> state, Log& log);

  // What the core reports for this plug-in in each app's answer.
  static engine::EncodableMap constants(const State& state);
};

}  // namespace zen
