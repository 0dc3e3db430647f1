// Copies files the way a given user could read them, into descriptors the
// helper opened, in a child process that has become that user: what the
// root helper reads on a caller's behalf is only ever what the caller
// could read itself, and the loop never waits for a file system the caller
// chose (a FUSE mount, a slow disk) or for a child the caller stopped. The
// child is killed past its time limits. The helper's event loop thread
// only; SIGCHLD must be blocked in the process (sd-event's rule for child
// sources).
#pragma once

#include <sys/types.h>
#include <systemd/sd-event.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zen::helper {

struct UserCopy {
  std::string path;  // absolute; a symbolic link at its last name is refused
  int destination;   // written from its current offset
};

struct CopyLimits {
  off_t maxBytes;     // a larger file is refused before it is read
  uint64_t openUsec;  // for opening every file
  uint64_t copyUsec;  // for copying them, once opened
};

// Which copy failed, and why (its path in the text).
struct CopyFailure {
  size_t index;
  std::string text;
};

using CopyDone = std::function<void(std::optional<CopyFailure>)>;

// Opens every file, then copies each, as `uid` (with that user's groups
// from the user database); refuses anything but a regular file. Without
// the privilege to change users (the helper runs as `uid` itself), it
// reads them as it is. `done` runs once, from the loop.
void copyAsUser(sd_event* event, uid_t uid, std::vector<UserCopy> copies,
                CopyLimits limits, CopyDone done);

}  // namespace zen::helper
