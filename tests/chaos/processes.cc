#include "tests/chaos/processes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace zen::chaos {
namespace {

namespace fs = std::filesystem;

// "pid (comm) state ppid ...", or "" once the process is gone; read with
// plain calls, as a process that ends meanwhile makes the read fail.
std::string statOf(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

// What follows the name, which may hold anything but ')': "S ppid ...".
std::string afterName(const std::string& stat) {
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return "";
  return stat.substr(close + 2);
}

}  // namespace

bool running(pid_t pid) {
  const std::string fields = afterName(statOf(pid));
  return !fields.empty() && fields[0] != 'Z' && fields[0] != 'X';
}

std::vector<pid_t> processesOf(const std::string& executable, pid_t parent) {
  std::vector<pid_t> found;
  std::error_code error;
  const fs::path wanted = fs::weakly_canonical(executable, error);
  fs::directory_iterator it("/proc", error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != name.npos) {
      continue;
    }
    std::error_code unreadable;
    if (fs::read_symlink(it->path() / "exe", unreadable) != wanted ||
        unreadable) {
      continue;
    }
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (parent) {
      const std::string fields = afterName(statOf(pid));
      if (fields.size() < 3 ||
          std::strtol(fields.c_str() + 2, nullptr, 10) != parent) {
        continue;
      }
    }
    found.push_back(pid);
  }
  return found;
}

}  // namespace zen::chaos
