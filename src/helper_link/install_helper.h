// installHelper: installs the helper daemon from the application into the
// system. Runs on the calling thread (main thread or a background queue) and
// may block while the user answers an administrator prompt.
#pragma once

#include <optional>

#include "helper_link/helper_link_error.h"

namespace zen {

struct Platform;

inline constexpr char kEmptyAuthorizationMessage[] =
    "Unable to get a valid empty authorization reference to load Helper daemon";
inline constexpr char kLoadingAuthorizationMessage[] =
    "Unable to get a valid loading authorization reference to load Helper "
    "daemon";
inline constexpr char kBlessFailedPrefix[] =
    "Error while installing the Helper: ";

// None on success; otherwise an HelperLinkError of kind helperInstallation.
std::optional<HelperLinkError> installHelper(const Platform& platform);

}  // namespace zen
