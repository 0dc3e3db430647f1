// PackageInfoPlugin: the package-information plug-in's channel, answered from
// the bundle's information file as the package's macOS implementation
// answers from its bundle. Main queue only.
#pragma once

#include <memory>

#include "engine/method_channel.h"
#include "engine/plugin_registrar.h"

namespace zen {

class Bundle;

inline constexpr char kPackageInfoChannel[] =
    "dev.fluttercommunity.plus/package_info";

class PackageInfoPlugin final : public engine::Plugin {
 public:
  static void registerWithRegistrar(engine::PluginRegistrar& registrar,
                                    const Bundle& bundle);

  PackageInfoPlugin(engine::PluginRegistrar& registrar, const Bundle& bundle);

  void handleMethodCall(const engine::MethodCall& call,
                        engine::MethodResultPtr result) override;

 private:
  engine::EncodableMap packageInfo() const;

  engine::MethodChannel channel_;
  const Bundle& bundle_;
};

}  // namespace zen
