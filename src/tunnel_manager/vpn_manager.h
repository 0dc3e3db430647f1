// VPNManager: the host's in-process tunnel driver. This part holds the core
// library wrappers and the device fields they store. Wrappers are called on
// the main queue; properties may be read from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/atomic_property.h"
#include "tunnel_manager/core_library.h"

namespace zen {

class Bundle;

using OptionalText = std::optional<std::string>;

class VPNManager {
 public:
  // The core library is looked for at the bundle's private-frameworks path
  // (the empty text when it has none) followed by "/core.dylib".
  VPNManager(const Bundle& bundle, DynamicLibraryLoader& loader, Log& log);

  static std::string corePath(const Bundle& bundle);

  // Stores the five device fields (absent stays absent) and initialises the
  // core with them, an absent value passed as the empty text.
  void tunnelInit(const OptionalText& deviceApp, const OptionalText& deviceName,
                  const OptionalText& deviceBrand,
                  const OptionalText& deviceModel,
                  const OptionalText& deviceOsVersion);
  // The core's text for `property` (the empty text when absent); none when
  // the core cannot answer or its bytes are not UTF-8.
  OptionalText tunnelProperty(const OptionalText& property);
  OptionalText getTunnelVersion();

  OptionalText deviceApp() const { return deviceApp_.get(); }
  OptionalText deviceName() const { return deviceName_.get(); }
  OptionalText deviceBrand() const { return deviceBrand_.get(); }
  OptionalText deviceModel() const { return deviceModel_.get(); }
  OptionalText deviceOsVersion() const { return deviceOsVersion_.get(); }
  void setDeviceApp(OptionalText v) { deviceApp_.set(std::move(v)); }
  void setDeviceName(OptionalText v) { deviceName_.set(std::move(v)); }
  void setDeviceBrand(OptionalText v) { deviceBrand_.set(std::move(v)); }
  void setDeviceModel(OptionalText v) { deviceModel_.set(std::move(v)); }
  void setDeviceOsVersion(OptionalText v) {
    deviceOsVersion_.set(std::move(v));
  }

 private:
  CoreLibrary core_;
  AtomicProperty<OptionalText> deviceApp_;
  AtomicProperty<OptionalText> deviceName_;
  AtomicProperty<OptionalText> deviceBrand_;
  AtomicProperty<OptionalText> deviceModel_;
  AtomicProperty<OptionalText> deviceOsVersion_;
};

}  // namespace zen
