// PolkitAuthority: asks polkit whether a bus name may do an action, without
// blocking the helper's loop, and keeps each answer a few seconds per
// (unique name, action). Unique names are never reused on a bus, so an
// answer can never reach another caller. The helper's event loop thread
// only.
#pragma once

#include <systemd/sd-bus.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "helper/access_policy.h"

namespace zen::helper {

class PolkitAuthority {
 public:
  using Done = std::function<void(PolkitAnswer)>;

  explicit PolkitAuthority(sd_bus* bus);
  ~PolkitAuthority();
  PolkitAuthority(const PolkitAuthority&) = delete;
  PolkitAuthority& operator=(const PolkitAuthority&) = delete;

  // `done` runs once: at once for a kept answer, otherwise when polkit
  // answers or fails. `interactive`: the caller allowed an authentication
  // dialog (the message's own flag).
  void check(const std::string& busName, const std::string& action,
             bool interactive, Done done);

  // The name left the bus: its answers go.
  void forget(const std::string& busName);

 private:
  using Key = std::pair<std::string, std::string>;
  struct Kept {
    PolkitAnswer answer;
    uint64_t expiresUsec;
  };
  struct InFlight;

  static int onReply(sd_bus_message* reply, void* userdata, sd_bus_error*);
  void finish(Key key, PolkitAnswer answer);
  uint64_t now() const;

  sd_bus* bus_;
  std::map<Key, Kept> kept_;
  std::map<Key, InFlight*> inFlight_;
};

}  // namespace zen::helper
