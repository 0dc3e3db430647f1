#include "plugins/package_info_plugin.h"

#include <string>

#include "platform/bundle.h"

namespace zen {

void PackageInfoPlugin::registerWithRegistrar(
    engine::PluginRegistrar& registrar, const Bundle& bundle) {
  auto plugin = std::make_shared<PackageInfoPlugin>(registrar, bundle);
  registrar.addMethodCallDelegate(plugin, plugin->channel_);
}

PackageInfoPlugin::PackageInfoPlugin(engine::PluginRegistrar& registrar,
                                     const Bundle& bundle)
    : channel_(registrar.messenger(), kPackageInfoChannel), bundle_(bundle) {}

engine::EncodableMap PackageInfoPlugin::packageInfo() const {
  auto name = bundle_.infoString("CFBundleDisplayName");
  if (!name) name = bundle_.infoString("CFBundleName");
  // Times go as decimal text of milliseconds. An application that is not
  // confined has no install time of its own: it is the update time.
  std::optional<std::string> updated;
  if (auto ms = bundle_.modificationTimeMs()) updated = std::to_string(*ms);
  return {
      {"appName", engine::nullableText(name)},
      {"packageName",
       engine::nullableText(bundle_.infoString("CFBundleIdentifier"))},
      {"version",
       engine::nullableText(bundle_.infoString("CFBundleShortVersionString"))},
      {"buildNumber",
       engine::nullableText(bundle_.infoString("CFBundleVersion"))},
      {"installerStore", engine::EncodableValue()},
      {"installTime", engine::nullableText(updated)},
      {"updateTime", engine::nullableText(updated)},
  };
}

void PackageInfoPlugin::handleMethodCall(const engine::MethodCall& call,
                                         engine::MethodResultPtr result) {
  if (call.method == "getAll") {
    result->success(packageInfo());
  } else {
    result->notImplemented();
  }
}

}  // namespace zen
