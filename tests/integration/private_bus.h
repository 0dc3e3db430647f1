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
  PrivateBus(const std::string& helperPath,
             const std::map<std::string, std::string>& helperEnv = {},
             const std::string& sandboxRoot = "");
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  // The process id owning `name` on this bus, or -1.
  pid_t ownerPid(const std::string& name) const;
  // The running helper's GetStatus, without starting one; none when no
  // helper answers.
  std::optional<bool> helperUp() const;

 private:
  std::string dir_;
  std::string address_;
  pid_t daemon_ = -1;
};

}  // namespace zen::testing
