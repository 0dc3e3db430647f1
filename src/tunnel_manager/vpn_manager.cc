#include "tunnel_manager/vpn_manager.h"

#include "base/utf8.h"
#include "platform/bundle.h"

namespace zen {
namespace {

OptionalText validText(OptionalText bytes) {
  if (bytes && !isValidUtf8(*bytes)) return std::nullopt;
  return bytes;
}

}  // namespace

std::string VPNManager::corePath(const Bundle& bundle) {
  return bundle.privateFrameworksPath().value_or("") + "/" +
         CoreLibrary::kFileName;
}

VPNManager::VPNManager(const Bundle& bundle, DynamicLibraryLoader& loader,
                       Log& log)
    : core_(corePath(bundle), loader, log) {}

void VPNManager::tunnelInit(const OptionalText& deviceApp,
                            const OptionalText& deviceName,
                            const OptionalText& deviceBrand,
                            const OptionalText& deviceModel,
                            const OptionalText& deviceOsVersion) {
  setDeviceApp(deviceApp);
  setDeviceName(deviceName);
  setDeviceBrand(deviceBrand);
  setDeviceModel(deviceModel);
  setDeviceOsVersion(deviceOsVersion);
  auto text = [](const OptionalText& v) { return v ? v->c_str() : ""; };
  core_.tunnelInit(text(deviceApp), text(deviceName), text(deviceBrand),
                   text(deviceModel), text(deviceOsVersion));
}

OptionalText VPNManager::tunnelProperty(const OptionalText& property) {
  return validText(core_.tunnelProperty(property ? property->c_str() : ""));
}

OptionalText VPNManager::getTunnelVersion() {
  return validText(core_.tunnelVersion());
}

}  // namespace zen
