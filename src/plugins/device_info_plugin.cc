#include "plugins/device_info_plugin.h"

#include "platform/device_facts.h"

namespace zen {

using engine::smallestInteger;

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
      {"majorVersion", smallestInteger(device.majorVersion)},
      {"minorVersion", smallestInteger(device.minorVersion)},
      {"patchVersion", smallestInteger(device.patchVersion)},
      {"activeCPUs", smallestInteger(device.activeCPUs)},
      {"memorySize", smallestInteger(device.memorySize)},
      {"cpuFrequency", smallestInteger(device.cpuFrequency)},
      {"systemGUID", engine::nullableText(device.deviceId)},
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
