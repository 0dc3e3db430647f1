// DeviceInfoPlugin: the device-information plug-in's channel, answered with
// the keys and types its macOS implementation sends, filled from what the
// machine says about itself. Main queue only.
#pragma once

#include <memory>

#include "engine/method_channel.h"
#include "engine/plugin_registrar.h"

namespace zen {

class DeviceFacts;
struct DeviceDescription;

inline constexpr char kDeviceInfoChannel[] =
    "dev.fluttercommunity.plus/device_info";

class DeviceInfoPlugin final : public engine::Plugin {
 public:
  static void registerWithRegistrar(engine::PluginRegistrar& registrar,
                                    const DeviceFacts& facts);

  DeviceInfoPlugin(engine::PluginRegistrar& registrar,
                   const DeviceFacts& facts);

  // The answer of "getDeviceInfo" for `device`.
  static engine::EncodableMap deviceInfo(const DeviceDescription& device);

  void handleMethodCall(const engine::MethodCall& call,
                        engine::MethodResultPtr result) override;

 private:
  engine::MethodChannel channel_;
  const DeviceFacts& facts_;
};

}  // namespace zen
