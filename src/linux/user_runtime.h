// The user's runtime folder and what lives in it for the user alone: the
// folder checked to be the user's own and closed to others, private
// folders inside it, and the credentials of whoever is at the other end of
// a local socket found there. Any thread.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

#include "linux/secure_files.h"

namespace zen {

// The user's runtime folder, opened, when it is the user's own with mode
// 0700; why not otherwise.
files::Opened openRuntimeFolder(const std::string& runtimeDir);

// The folder `name` under `parentFd`, made with mode 0700 when missing and
// opened without following a link, when it is the user's own and closed to
// others; why not otherwise.
files::Opened openPrivateFolder(int parentFd, std::string_view name);

// A path that reaches `name` inside the opened folder `folderFd`, whatever
// the folder's own path is (as short as a socket's address must be, and
// immune to the folder being swapped on the way).
std::string pathInFolder(int folderFd, std::string_view name);

// The process, user and group at the other end of the connected local
// socket `fd` (as they were when it connected or listened), or none.
std::optional<ucred> peerCredentials(int fd);

}  // namespace zen
