#include "tests/integration/keyring.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace zen::testing {

namespace fs = std::filesystem;

Keyring::Keyring(const std::string& busAddress) {
  char pattern[] = "/tmp/zen-keyring-XXXXXX";
  home_ = mkdtemp(pattern);
  const fs::path home(home_);
  fs::create_directories(home / "data");
  fs::create_directories(home / "runtime");
  fs::permissions(home / "runtime", fs::perms::owner_all);
  int password[2];
  if (pipe(password) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(password[0], 0);
    close(password[1]);
    setenv("DBUS_SESSION_BUS_ADDRESS", busAddress.c_str(), 1);
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
    execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground",
           "--unlock", "--components=secrets", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(password[0]);
  const char kPassword[] = "test password";
  (void)!write(password[1], kPassword, sizeof kPassword - 1);
  close(password[1]);
}

Keyring::~Keyring() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  fs::remove_all(home_);
}

std::string Keyring::filesOnDisk() const {
  std::string all;
  for (const auto& entry :
       fs::recursive_directory_iterator(fs::path(home_) / "data")) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), {});
  }
  return all;
}

}  // namespace zen::testing
