// Keyring: a GNOME Keyring daemon of the test's own on a bus of the test's
// own, serving the secrets of a home folder of its own, unlocked with a
// test password it reads at its start. Test thread only.
#pragma once

#include <sys/types.h>

#include <string>

namespace zen::testing {

class Keyring {
 public:
  explicit Keyring(const std::string& busAddress);
  ~Keyring();
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  // Every byte the keyring keeps on disk.
  std::string filesOnDisk() const;

 private:
  std::string home_;
  pid_t pid_ = -1;
};

}  // namespace zen::testing
