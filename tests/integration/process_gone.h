// Whether a process has ended, for tests that watch processes which are not
// their children (a detached provider): ended and reaped, or ended and not
// reaped yet, since a zombie is no longer running. Any thread.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <fstream>
#include <string>

namespace zen::testing {

inline bool processGone(pid_t pid) {
  if (pid <= 0 || kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

}  // namespace zen::testing
