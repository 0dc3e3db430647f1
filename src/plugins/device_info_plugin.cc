#include "plugins/device_info_plugin.h"

#include <limits>

#include "platform/device_facts.h"

namespace zen {
namespace {

// Integers go out as the macOS side writes its numbers: 32 bits when they
// fit, 64 otherwise.
engine::EncodableValue integer(int64_t value) {
  if (value >= std::numeric_limits<int32_t>::min() &&
      value <= std::numeric_limits<int32_t>::max()) {
    return engine::EncodableValue(static_cast<int32_t>(value));
  }
  return engine::EncodableValue(value);
}

}  // namespace

void DeviceInfoPlugin::registerWithRegistrar(engine::PluginRegistrar& registrar,
                                             const DeviceFacts& facts) {
  auto plugin = std::make_shared<DeviceInfoPlugin>(registrar, facts);
  registrar.addMethodCallDelegate(plugin, plugin->channel_);
}

DeviceInfoPlugin::DeviceInfoPlugin(engine::PluginRegistrar& registrar,
                                   const DeviceFacts& facts)
    : channel_(registrar.messenger(), kDeviceInfoChannel), facts_(facts) {}

engine::EncodableMap DeviceInfoPlugin::deviceInfo(
    const DeviceDescription& device) {
  return {
      {"computerName", device.computerName},
      // What macOS reports as the kernel's type ("Darwin") under this key.
      {"hostName", device.systemName},
      {"arch", device.arch},
      {"model", device.modelIdentifier},  // the key's name before 11.2
      {"modelIdentifier", device.modelIdentifier},
      {"modelName", device.modelName},
      {"kernelVersion", device.kernelVersion},
      {"osRelease", device.osRelease},
      {"majorVersion", integer(device.majorVersion)},
      {"minorVersion", integer(device.minorVersion)},
      {"patchVersion", integer(device.patchVersion)},
      {"activeCPUs", integer(device.activeCPUs)},
      {"memorySize", integer(device.memorySize)},
      {"cpuFrequency", integer(device.cpuFrequency)},
      {"systemGUID", device.deviceId ? engine::EncodableValue(*device.deviceId)
                                     : engine::EncodableValue()},
  };
}

void DeviceInfoPlugin::handleMethodCall(const engine::MethodCall& call,
                                        engine::MethodResultPtr result) {
  if (call.method == "getDeviceInfo") {
    result->success(deviceInfo(facts_.describe()));
  } else {
    result->notImplemented();
  }
}

}  // namespace zen
