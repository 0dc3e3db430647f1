// installHelper: installs the helper daemon from the application into the
// system; helperInstalled: whether a helper is installed. Run on the calling
// thread (main thread or a background queue); installHelper may block while
// the user answers an administrator prompt.
#pragma once

#include <optional>

#include "helper_link/helper_link_error.h"

namespace zen {

class FileManager;
struct Platform;

inline constexpr char kEmptyAuthorizationMessage[] =
    "Unable to get a valid empty authorization reference to load Helper daemon";
inline constexpr char kLoadingAuthorizationMessage[] =
    "Unable to get a valid loading authorization reference to load Helper "
    "daemon";
inline constexpr char kBlessFailedPrefix[] =
    "Error while installing the Helper: ";

// The package's helper first, then the application's own.
bool helperInstalled(const FileManager& files);

// None on success; otherwise an HelperLinkError of kind helperInstallation.
// With the package's helper in place there is nothing to install: the
// package manager replaces that one, and the application never puts a
// second helper beside it.
std::optional<HelperLinkError> installHelper(const Platform& platform);

}  // namespace zen
