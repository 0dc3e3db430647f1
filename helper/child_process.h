// Runs a program as a child of the helper without blocking its loop: the
// exit is seen through sd-event, the output goes to a file the helper
// chose. The helper's event loop thread only; SIGCHLD must be blocked in
// the process (sd-event's rule for child sources).
#pragma once

#include <systemd/sd-event.h>

#include <functional>
#include <string>
#include <vector>

namespace zen::helper {

struct ChildResult {
  int exitStatus = -1;  // -1: did not start, or ended by a signal
  std::string output;   // its last few kilobytes of output
};

using ChildDone = std::function<void(ChildResult)>;

// Starts `argv` (an absolute program path first) with only `env`, standard
// input from /dev/null and standard output and error into `outputFd`; no
// other descriptor is passed on. `done` runs once, from the loop.
void runChild(sd_event* event, const std::vector<std::string>& argv,
              const std::vector<std::string>& env, int outputFd,
              ChildDone done);

}  // namespace zen::helper
