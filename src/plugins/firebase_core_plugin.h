// FirebaseCorePlugin: the analytics and push-messaging core's generated APIs
// as its macOS implementation serves them, in both forms its releases
// generated: the apps configured from the
// bundle (a Mac reads GoogleService-Info.plist; this host the same keys,
// prefixed "Firebase.", from Info.json), apps the interface configures, and
// their settings. Main queue only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "engine/encodable_value.h"
#include "engine/plugin_registrar.h"

namespace zen {

class Bundle;

inline constexpr char kFirebaseCoreApi[] =
    "dev.flutter.pigeon.firebase_core_platform_interface.FirebaseCoreHostApi";
inline constexpr char kFirebaseAppApi[] =
    "dev.flutter.pigeon.firebase_core_platform_interface.FirebaseAppHostApi";
inline constexpr uint8_t kFirebaseOptionsTag = 129;
inline constexpr uint8_t kFirebaseInitializeResponseTag = 130;
// The same APIs as older releases generated them (an older generator):
// channels without the package's name, the options under 128 and each
// app's answer under 129.
inline constexpr char kFirebaseCoreApiWithoutPackage[] =
    "dev.flutter.pigeon.FirebaseCoreHostApi";
inline constexpr char kFirebaseAppApiWithoutPackage[] =
    "dev.flutter.pigeon.FirebaseAppHostApi";
inline constexpr uint8_t kFirebaseOlderOptionsTag = 128;
inline constexpr uint8_t kFirebaseOlderInitializeResponseTag = 129;
// The name the interface gives the default app.
inline constexpr char kFirebaseDefaultApp[] = "[DEFAULT]";

class FirebaseCorePlugin final {
 public:
  // What the other plug-ins of the family report under their channel's
  // name in each app's answer.
  using PluginConstants = std::function<engine::EncodableMap()>;
  static void registerWithRegistrar(engine::PluginRegistrar& registrar,
                                    const Bundle& bundle,
                                    PluginConstants constants);

  // The bundle's default app's options (the 15 fields, in order), or none
  // when the bundle names no complete set.
  static std::optional<engine::EncodableList> bundleOptions(
      const Bundle& bundle);
};

}  // namespace zen
