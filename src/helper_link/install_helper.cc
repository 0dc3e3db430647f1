#include "helper_link/install_helper.h"

#include "helper_link/helper_protocol.h"
#include "platform/authorization.h"
#include "platform/file_manager.h"
#include "platform/platform.h"

namespace zen {

bool helperInstalled(const FileManager& files) {
  return files.fileExistsAtPath(kPackagedHelperPath) ||
         files.fileExistsAtPath(kHelperInstalledPath);
}

std::optional<HelperLinkError> installHelper(const Platform& platform) {
  if (platform.fileManager->fileExistsAtPath(kPackagedHelperPath)) {
    return std::nullopt;
  }
  AuthorizationService& auth = *platform.authorization;
  // An empty reference first: it fails early when authorization itself is
  // unavailable, before the user is asked anything.
  if (!auth.create({}, kAuthorizationFlagPreAuthorize)) {
    return HelperLinkError::helperInstallation(kEmptyAuthorizationMessage);
  }
  std::unique_ptr<Authorization> loading =
      auth.create({kBlessHelperRight}, kAuthorizationFlagInteractionAllowed |
                                           kAuthorizationFlagExtendRights |
                                           kAuthorizationFlagPreAuthorize);
  if (!loading) {
    return HelperLinkError::helperInstallation(kLoadingAuthorizationMessage);
  }
  std::optional<PlatformError> failure =
      platform.serviceManagement->blessJob(kHelperServiceName, *loading);
  if (failure && failure->domain == kServiceManagementErrorDomain &&
      failure->code == kServiceManagementAuthorizationRefused) {
    // The prompt came with the installation: its refusal is still the
    // loading authorization's.
    return HelperLinkError::helperInstallation(kLoadingAuthorizationMessage);
  }
  if (failure) {
    const std::string reason = failure->localizedDescription.empty()
                                   ? "unknown error"
                                   : failure->localizedDescription;
    return HelperLinkError::helperInstallation(kBlessFailedPrefix + reason);
  }
  return std::nullopt;
}

}  // namespace zen
