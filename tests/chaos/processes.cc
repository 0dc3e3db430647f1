#include "tests/chaos/processes.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace zen::chaos {

namespace fs = std::filesystem;

namespace {

std::string statOf(const fs::path& process);

pid_t parentOf(const fs::path& process) {
  const std::string text = statOf(process);
  // pid (comm) state ppid ...: the name may hold anything but ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close + 4 > text.size()) return 0;
  return static_cast<pid_t>(std::strtol(text.c_str() + close + 4, nullptr, 10));
}

std::string statOf(const fs::path& process) {
  std::ifstream stat(process / "stat");
  return std::string((std::istreambuf_iterator<char>(stat)), {});
}

}  // namespace

bool running(pid_t pid) {
  const std::string text = statOf(fs::path("/proc") / std::to_string(pid));
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() &&
         text[close + 2] != 'Z' && text[close + 2] != 'X';
}

std::vector<pid_t> processesOf(const std::string& executable, pid_t parent) {
  std::vector<pid_t> found;
  std::error_code error;
  const fs::path wanted = fs::weakly_canonical(executable, error);
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != name.npos) {
      continue;
    }
    std::error_code unreadable;
    if (fs::read_symlink(entry.path() / "exe", unreadable) != wanted ||
        unreadable) {
      continue;
    }
    if (parent && parentOf(entry.path()) != parent) continue;
    found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

}  // namespace zen::chaos
