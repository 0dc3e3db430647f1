// UrlLauncherPlugin: the URL launcher plug-in's generated API, as its macOS
// implementation serves it, in both forms its releases generated: whether a
// URL can be opened, and opening it with the user's default application for
// it. Main queue only.
#pragma once

#include <memory>

#include "engine/host_api.h"
#include "engine/plugin_registrar.h"

namespace zen {

class UrlOpener;

inline constexpr char kUrlLauncherApi[] =
    "dev.flutter.pigeon.url_launcher_macos.UrlLauncherApi";
// The API's own types: the error enum (its one value, invalidUrl, is index
// 0) and the result class [value: bool, error: UrlLauncherError?].
inline constexpr uint8_t kUrlLauncherErrorTag = 129;
inline constexpr uint8_t kUrlLauncherBoolResultTag = 130;
// The same API as 3.2.0 and 3.2.1 generated it (an older generator):
// channels without the package's name, the result class under the first
// tag and its error as the enum's bare index.
inline constexpr char kUrlLauncherApiWithoutPackage[] =
    "dev.flutter.pigeon.UrlLauncherApi";
inline constexpr uint8_t kUrlLauncherOlderBoolResultTag = 128;

class UrlLauncherPlugin final {
 public:
  static void registerWithRegistrar(engine::PluginRegistrar& registrar,
                                    UrlOpener& opener);
};

}  // namespace zen
