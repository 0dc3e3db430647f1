// UpdateInstaller: installs a signed package of this application for the
// in-app update. The installer and its signature are read once, as the
// caller (so the root helper never reads for a caller what the caller
// could not read), by a child with time limits, into a root-only staging
// folder, its detached signature checked with gpgv
// against the update key built into the helper, its package name checked,
// and only then installed with apt (dpkg under a development root). One
// update at a time; the loop keeps serving meanwhile. The helper's event
// loop thread only.
#pragma once

#include <sys/types.h>
#include <systemd/sd-event.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "linux/secure_files.h"

namespace zen::helper {

// The name of a failed update's D-Bus error and its text.
struct UpdateError {
  std::string name;
  std::string message;
};

struct UpdateSettings {
  // Where packages go: "/" installs with apt into the system; any other
  // folder (the development sandbox) with dpkg --root into it.
  std::string root = "/";
  // A keyring file to trust instead of the built-in update key (development
  // builds only).
  std::string keyring;
};

class UpdateInstaller {
 public:
  using Done = std::function<void(std::optional<UpdateError>)>;

  UpdateInstaller(sd_event* event, UpdateSettings settings);
  UpdateInstaller(const UpdateInstaller&) = delete;
  UpdateInstaller& operator=(const UpdateInstaller&) = delete;

  bool busy() const { return busy_; }

  // Installs the package at `path` for the user `callerUid`; `done` runs
  // once, from the loop.
  void install(const std::string& path, uid_t callerUid, Done done);

 private:
  struct Job;
  static std::string staged(const Job& job, size_t index, bool signature);
  // The steps, for the application's package (0) and its companion (1).
  void fetch(std::shared_ptr<Job> job, size_t index);
  void verify(std::shared_ptr<Job> job, size_t index);
  void inspect(std::shared_ptr<Job> job, size_t index);
  void findCompanion(std::shared_ptr<Job> job);
  void installPackages(std::shared_ptr<Job> job);
  void finish(const std::shared_ptr<Job>& job,
              std::optional<UpdateError> error);

  sd_event* event_;
  const UpdateSettings settings_;
  bool busy_ = false;
};

}  // namespace zen::helper
