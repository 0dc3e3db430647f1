// CallerGate: lets a call through to its handler only when its caller may
// make it. Credentials come from the bus (the sender's unique name and its
// effective uid), never from the message; polkit decides for the guarded
// classes. Calls of one sender are let through in the order they came, even
// while polkit is being asked. The helper's event loop thread only.
#pragma once

#include <systemd/sd-bus.h>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "helper/access_policy.h"
#include "helper/polkit_authority.h"
#include "linux/sd_bus_ptr.h"

namespace zen::helper {

class CallerGate {
 public:
  // Handles a call that was let through; returns what an sd-bus method
  // handler returns (negative: the call fails with that errno).
  using Run = std::function<int(sd_bus_message*)>;
  // Answers a call that was refused; `byPolkit`: polkit said no (or could
  // not be asked), as opposed to a caller that could not be identified.
  using Refuse = std::function<int(sd_bus_message*, const std::string& reason,
                                   bool byPolkit)>;

  CallerGate(sd_bus* bus, uid_t helperUid);
  CallerGate(const CallerGate&) = delete;
  CallerGate& operator=(const CallerGate&) = delete;

  // Starts watching for callers that leave the bus.
  int start();

  // Takes the call: runs or refuses it now, or keeps it until polkit has
  // answered. Every call is answered once (an error when its handler fails).
  void admit(sd_bus_message* call, MethodClass cls, Run run, Refuse refuse);

  // The effective uid of the call's sender, asked of the bus once per
  // unique name; none when the bus cannot say.
  std::optional<uid_t> uidOf(sd_bus_message* call) {
    return identify(call).euid;
  }

 private:
  struct Waiting {
    BusMessagePtr call;
    MethodClass cls;
    Run run;
    Refuse refuse;
  };
  struct Sender {
    std::deque<Waiting> calls;
    bool asking = false;  // polkit is being asked for the first call
  };

  Caller identify(sd_bus_message* call);
  void pump(const std::string& sender);
  void finish(Waiting& waiting, const Decision& decision, bool byPolkit);
  static int onOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*);

  sd_bus* bus_;
  const uid_t helperUid_;
  PolkitAuthority polkit_;
  BusSlotPtr ownerSlot_;
  // A unique name's uid is fixed when it connects: asked once per name.
  std::map<std::string, uid_t> uids_;
  std::map<std::string, Sender> senders_;
};

}  // namespace zen::helper
