// For tests whose processes outlive their starter (the user's provider):
// whether such a process has ended, the providers that serve a test's own
// folder, and the removal of a scratch folder that such processes are
// leaving at the same moment. Any thread.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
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

// What /proc shows of `pid` under `name` ("cmdline"), or as much as could be
// read before the process went: empty when it is gone. Any process on the
// machine may end between the open and the read, whose ESRCH an ifstream's
// buffer throws out of an istreambuf_iterator.
inline std::string procFile(pid_t pid, const std::string& name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char chunk[4096];
  ssize_t got = 0;
  while ((got = read(fd, chunk, sizeof chunk)) > 0) {
    text.append(chunk, static_cast<size_t>(got));
  }
  close(fd);
  return text;
}

// The running providers that serve `folder` (their "--folder"), whoever
// started them: a test's own folder is served by its providers alone.
inline std::set<pid_t> providersServing(const std::string& folder) {
  std::set<pid_t> found;
  const std::string wanted = std::string("--folder") + '\0' + folder + '\0';
  DIR* proc = opendir("/proc");
  while (dirent* entry = proc ? readdir(proc) : nullptr) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0 || processGone(pid)) continue;
    if (procFile(pid, "cmdline").find(wanted) != std::string::npos) {
      found.insert(pid);
    }
  }
  if (proc) closedir(proc);
  return found;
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
