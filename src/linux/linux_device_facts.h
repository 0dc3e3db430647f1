// LinuxDeviceFacts: the machine's description from the kernel (uname,
// sysconf), the distribution's os-release, the firmware's DMI table, the
// machine's pretty host name, and an identifier derived from its machine id
// for this application alone (keyed hash, as systemd derives application
// ids), so that no two applications can join their records on it. Any
// thread.
#pragma once

#include <map>
#include <string>

#include "platform/device_facts.h"

namespace zen {

class LinuxDeviceFacts final : public DeviceFacts {
 public:
  // This application's key for the device identifier.
  static constexpr char kApplicationId[] = "dd5f1cefd072455ab2030d3463d665ef";

  // `root`: a folder standing for "/" (tests); the machine's own files when
  // empty.
  explicit LinuxDeviceFacts(std::string root = {});

  DeviceDescription describe() const override;

  // The entries of an os-release or machine-info file (shell-style
  // assignments, quotes and escapes undone); malformed lines are skipped.
  static std::map<std::string, std::string> parseAssignments(
      const std::string& text);
  // `machineId` (32 hex digits) hashed with `applicationId` into a version-4
  // UUID in upper case; empty when `machineId` is not an id.
  static std::string applicationSpecificId(const std::string& machineId,
                                           const std::string& applicationId);

 private:
  std::string read(const std::string& path) const;

  const std::string root_;
};

}  // namespace zen
