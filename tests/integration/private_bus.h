// PrivateBus: a dbus-daemon of the test's own, standing in for the system
// bus, with the helper daemon activatable on it. Test thread only.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

namespace zen::testing {

class PrivateBus {
 public:
  // `helperPath`: the helper executable to activate (empty: none is
  // activatable). `helperEnv`: extra environment the helper is started with.
  // `sandboxRoot`: when given, the bus also reads activation files and
  // policies from the system folders under it, as the installer writes them.
  // `output`: a file that takes the daemon's (and so the activated
  // helper's) standard output and error; empty: this process's.
  explicit PrivateBus(const std::string& helperPath,
                      const std::map<std::string, std::string>& helperEnv = {},
                      const std::string& sandboxRoot = "",
                      const std::string& output = "");
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  // The process id owning `name` on this bus, or -1.
  pid_t ownerPid(const std::string& name) const;
  // The running helper's GetStatus, without starting one; none when no
  // helper answers.
  std::optional<bool> helperUp() const;
  // Ends the bus daemon now, as a crash of it would.
  void killDaemon();

 private:
  std::string dir_;
  std::string address_;
  pid_t daemon_ = -1;
};

}  // namespace zen::testing
