// Opens a file the way a given user could: in a child process that has
// become that user, so that what the root helper reads on a caller's behalf
// is only ever what the caller could read itself. The helper's event loop
// thread (it waits for the short-lived child).
#pragma once

#include <sys/types.h>

#include <string>

#include "linux/secure_files.h"

namespace zen::helper {

// Opens `path` read-only as `uid` (with that user's groups from the user
// database), refusing a symbolic link at the last name and anything but a
// regular file. Without the privilege to change users (the helper runs as
// `uid` itself), it opens the file as it is.
files::Opened openAsUser(const std::string& path, uid_t uid);

}  // namespace zen::helper
