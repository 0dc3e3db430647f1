// For tests whose processes outlive their starter (the user's provider):
// whether such a process has ended, and the removal of a scratch folder
// that such processes are leaving at the same moment. Any thread.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace zen::testing {

// Ended and reaped, or ended and not reaped yet: a zombie runs no more.
inline bool processGone(pid_t pid) {
  if (pid <= 0 || kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

// Removes `folder` whole, though a provider ending inside it removes its
// own socket meanwhile (which makes one pass of remove_all fail).
inline void removeFolder(const std::filesystem::path& folder) {
  std::error_code error;
  for (int pass = 0; pass < 100 && std::filesystem::exists(folder, error);
       ++pass) {
    std::filesystem::remove_all(folder, error);
  }
}

}  // namespace zen::testing
