// ZENHelperProtocol: the operations of the privileged helper daemon as the
// host calls them, and the names under which the daemon is reached. Calls are
// made from the main queue; completions run at most once, on the main queue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/once_callback.h"
#include "platform/frozen_names.h"
#include "platform/platform_error.h"

namespace zen {

// The daemon's label, bus name and the object and interface it exports.
inline constexpr auto& kHelperServiceName = frozen::kHelperBusName;
inline constexpr auto& kHelperObjectPath = frozen::kHelperObjectPath;
inline constexpr auto& kHelperInterface = frozen::kHelperInterface;
// Where the installed daemon lives, under the system root: the package's
// own (the package manager installs, upgrades and removes it), and the one
// the application installs itself when it runs without the package.
// Either's presence means "installed" (helperInstalled).
inline constexpr char kPackagedHelperPath[] =
    "/usr/libexec/zentrio/com.zentrio.mac.helper";
inline constexpr char kHelperInstalledPath[] =
    "/usr/local/libexec/zentrio/com.zentrio.mac.helper";

// `core` is always the full path of the tunnel core library (the first
// argument of every tunnel operation).
class ZENHelperProtocol {
 public:
  virtual ~ZENHelperProtocol() = default;

  // granted, and two texts the host ignores.
  virtual void access(
      const std::string& core,
      OnceCallback<void(bool, std::string, std::string)> completion) = 0;
  virtual void tunnelInit(const std::string& core, const std::string& deviceApp,
                          const std::string& deviceName,
                          const std::string& deviceBrand,
                          const std::string& deviceModel,
                          const std::string& deviceOsVersion,
                          OnceClosure completion) = 0;
  virtual void getTunnelVersion(const std::string& core,
                                OnceCallback<void(std::string)> completion) = 0;
  virtual void tunnelOn(const std::string& core, const std::string& tlsMode,
                        const std::string& dnsMode, bool useProxy,
                        OnceClosure completion) = 0;
  virtual void tunnelOff(const std::string& core, OnceClosure completion) = 0;
  virtual void getStatus(OnceCallback<void(bool)> completion) = 0;
  virtual void setHive(const std::string& core, const std::string& ip,
                       const std::string& port, const std::string& hive,
                       const std::string& dnsProtocol,
                       const std::string& uploadSpeedLimit,
                       const std::string& downloadSpeedLimit,
                       const std::string& ipv6Enable,
                       OnceClosure completion) = 0;
  virtual void setToken(const std::string& core, const std::string& app,
                        const std::string& uid, const std::string& token,
                        const std::string& device, const std::string& version,
                        OnceClosure completion) = 0;
  virtual void setForce(const std::string& core, const std::string& state,
                        OnceClosure completion) = 0;
  virtual void setRule(const std::string& core, const std::string& rules,
                       OnceClosure completion) = 0;
  virtual void setCidrRule(const std::string& core,
                           const std::string& cidrRules,
                           OnceClosure completion) = 0;
  // The flag is ignored by the host.
  virtual void resetDNS(OnceCallback<void(bool)> completion) = 0;
  // version text, build text.
  virtual void getVersion(
      OnceCallback<void(std::string, std::string)> completion) = 0;
  virtual void exitHelper(OnceClosure completion) = 0;
  // The helper's error, or none on success.
  virtual void inAppUpdate(
      const std::string& path, int32_t processID,
      OnceCallback<void(std::optional<PlatformError>)> reply) = 0;
};

}  // namespace zen
