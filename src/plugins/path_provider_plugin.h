// PathProviderPlugin: the standard-directories plug-in's generated API, as
// its macOS implementation serves it, in both forms its releases generated
// (up to its last version that uses message channels; later versions ask
// the system directly and need no host). The folders are the user's XDG
// folders, with this application's own under the data and cache folders.
// Main queue only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/host_api.h"
#include "engine/plugin_registrar.h"

namespace zen {

class Bundle;
class UserDirectories;

inline constexpr char kPathProviderApi[] =
    "dev.flutter.pigeon.path_provider_foundation.PathProviderApi";
// The API's enum of folders, on the wire under its own tag as its index.
inline constexpr uint8_t kDirectoryTypeTag = 129;
// The same API as 2.4.0 generated it (an older generator): channels without
// the package's name, the folder type sent as its bare index.
inline constexpr char kPathProviderApiWithoutPackage[] =
    "dev.flutter.pigeon.PathProviderApi";
enum class DirectoryType : int32_t {
  kApplicationDocuments = 0,
  kApplicationSupport = 1,
  kDownloads = 2,
  kLibrary = 3,
  kTemp = 4,
  kApplicationCache = 5,
};

class PathProviderPlugin final {
 public:
  static void registerWithRegistrar(engine::PluginRegistrar& registrar,
                                    const Bundle& bundle,
                                    const UserDirectories& directories);

  PathProviderPlugin(const Bundle& bundle, const UserDirectories& directories);

  // The folder of `type`; none when the desktop names none.
  std::optional<std::string> directoryPath(DirectoryType type) const;

 private:
  const Bundle& bundle_;
  const UserDirectories& directories_;
};

}  // namespace zen
