// The authorization and helper-installation ports. Called from the thread
// that installs (the main thread or a background queue); may block while the
// user answers an administrator prompt.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform_error.h"

namespace zen {

// Flags of an authorization request, as the original platform numbers them.
enum AuthorizationFlags : uint32_t {
  kAuthorizationFlagDefaults = 0,
  kAuthorizationFlagInteractionAllowed = 1,
  kAuthorizationFlagExtendRights = 2,
  kAuthorizationFlagPreAuthorize = 16,
};

// The right to install a privileged helper.
inline constexpr char kBlessHelperRight[] =
    "com.apple.ServiceManagement.blesshelper";

// A granted authorization; released when destroyed.
class Authorization {
 public:
  virtual ~Authorization() = default;
  virtual const std::vector<std::string>& rights() const = 0;
};

class AuthorizationService {
 public:
  virtual ~AuthorizationService() = default;
  // An authorization for `rights` (none: an empty reference), or none when it
  // is refused or cannot be made.
  virtual std::unique_ptr<Authorization> create(
      const std::vector<std::string>& rights, uint32_t flags) = 0;
};

// blessJob's error when the installation asked for the administrator's
// authorization itself and it was refused or the dialog was dismissed.
inline constexpr char kServiceManagementErrorDomain[] =
    "com.zentrio.host.HelperInstall";
inline constexpr int64_t kServiceManagementAuthorizationRefused = 4;

class ServiceManagement {
 public:
  virtual ~ServiceManagement() = default;
  // Installs the helper `label` from the application into the system and
  // makes the system start it on demand. None on success; the error, or a
  // failure without one (an empty description), otherwise. Where the
  // authorization's prompt happens during the installation, its refusal is
  // kServiceManagementAuthorizationRefused.
  virtual std::optional<PlatformError> blessJob(
      const std::string& label, const Authorization& authorization) = 0;
};

}  // namespace zen
