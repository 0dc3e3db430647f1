// DeviceFacts: what the machine says about itself, for the device
// information plug-in: its names, model, system release, processors and
// memory, and an identifier of its own for this application. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zen {

struct DeviceDescription {
  std::string computerName;     // the name the user gave the machine
  std::string systemName;       // the kernel's name ("Linux")
  std::string arch;             // the machine's hardware name ("x86_64")
  std::string modelName;        // the maker and product, for people
  std::string modelIdentifier;  // the product name as the firmware gives it
  std::string kernelVersion;    // the kernel's release and build
  std::string osRelease;        // the distribution's pretty name
  int64_t majorVersion = 0;     // the distribution's version, by component
  int64_t minorVersion = 0;
  int64_t patchVersion = 0;
  int64_t activeCPUs = 0;
  int64_t memorySize = 0;    // bytes
  int64_t cpuFrequency = 0;  // Hz, 0 when unknown
  // Stable for this machine and this application, and not the machine's
  // own identifier; none when the machine has none.
  std::optional<std::string> deviceId;
};

class DeviceFacts {
 public:
  virtual ~DeviceFacts() = default;
  virtual DeviceDescription describe() const = 0;
};

}  // namespace zen
