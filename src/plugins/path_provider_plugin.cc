#include "plugins/path_provider_plugin.h"

#include "platform/bundle.h"
#include "platform/user_directories.h"

namespace zen {
namespace {

// The folder type an argument names, under the enum's tag or, from the
// older generator, as the bare index; none when it is not one.
std::optional<DirectoryType> directoryTypeOf(
    const engine::EncodableValue& argument, bool tagged) {
  const engine::EncodableValue* value = &argument;
  if (tagged) {
    const auto* custom = argument.getIf<engine::CustomValue>();
    if (!custom || custom->type() != kDirectoryTypeTag) return std::nullopt;
    value = &custom->value();
  }
  // The generated code writes an index as int32, a Dart caller as int64.
  const int64_t index = engine::anyInteger(*value).value_or(-1);
  if (index < 0 ||
      index > static_cast<int64_t>(DirectoryType::kApplicationCache))
    return std::nullopt;
  return static_cast<DirectoryType>(index);
}

}  // namespace

void PathProviderPlugin::registerWithRegistrar(
    engine::PluginRegistrar& registrar, const Bundle& bundle,
    const UserDirectories& directories) {
  // The messenger keeps the handlers, and they the plug-in.
  auto plugin = std::make_shared<PathProviderPlugin>(bundle, directories);
  for (const bool tagged : {true, false}) {
    engine::HostApi api(
        registrar.messenger(),
        tagged ? kPathProviderApi : kPathProviderApiWithoutPackage);
    api.on(
        "getDirectoryPath", 1,
        [plugin, tagged](const engine::EncodableList& arguments,
                         engine::MethodResultPtr result) {
          const auto type = directoryTypeOf(arguments[0], tagged);
          if (!type) {
            result->error(engine::kInvalidArgumentsCode,
                          "getDirectoryPath takes a DirectoryType");
            return;
          }
          result->success(engine::nullableText(plugin->directoryPath(*type)));
        });
    // Application groups are a feature of Apple's sandbox: no folder here,
    // as on a Mac whose application is not in the group.
    api.on("getContainerPath", 1,
           [](const engine::EncodableList&, engine::MethodResultPtr result) {
             result->success();
           });
  }
}

PathProviderPlugin::PathProviderPlugin(const Bundle& bundle,
                                       const UserDirectories& directories)
    : bundle_(bundle), directories_(directories) {}

std::optional<std::string> PathProviderPlugin::directoryPath(
    DirectoryType type) const {
  // Support and cache folders are the application's own, named by its
  // identifier; the temporary folder is the user's cache folder, as on a
  // Mac.
  auto own = [&](UserDirectory base) -> std::optional<std::string> {
    auto folder = directories_.path(base);
    const auto id = bundle_.infoString("CFBundleIdentifier");
    if (!folder || !id || id->empty()) return folder;
    return *folder + "/" + *id;
  };
  switch (type) {
    case DirectoryType::kApplicationDocuments:
      return directories_.path(UserDirectory::kDocuments);
    case DirectoryType::kApplicationSupport:
      return own(UserDirectory::kData);
    case DirectoryType::kDownloads:
      return directories_.path(UserDirectory::kDownloads);
    case DirectoryType::kLibrary:
      return directories_.path(UserDirectory::kData);
    case DirectoryType::kTemp:
      return directories_.path(UserDirectory::kCache);
    case DirectoryType::kApplicationCache:
      return own(UserDirectory::kCache);
  }
  return std::nullopt;
}

}  // namespace zen
