// CallerGate: lets a call through to its handler only when its caller may
// make it. Credentials come from the bus (the sender's unique name, and its
// user asked of the bus daemon without blocking), never from the message;
// polkit decides for the guarded classes. Calls of one sender are let
// through in the order they came, even while polkit is being asked. What
// waits is bounded (WaitingBudget): past a bound a call is answered
// org.freedesktop.DBus.Error.LimitsExceeded at once. The helper's event
// loop thread only.
#pragma once

#include <systemd/sd-bus.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "helper/access_policy.h"
#include "helper/polkit_authority.h"
#include "helper/waiting_budget.h"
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
  // The polkit actions that guard a call now, for a caller of user `uid`
  // who is not the service's own, asked in order; none lets it through.
  // Asked again right before the call runs, so what changed while polkit
  // was asked counts.
  using Guard =
      std::function<std::vector<const char*>(sd_bus_message*, uid_t uid)>;

  CallerGate(sd_bus* bus, uid_t helperUid, WaitingLimits limits = {});
  CallerGate(const CallerGate&) = delete;
  CallerGate& operator=(const CallerGate&) = delete;

  // Starts watching for callers that leave the bus.
  int start();

  // Takes the call: runs or refuses it now, or keeps it until the bus and
  // polkit have answered. Every call is answered once (an error when its
  // handler fails). Without `guard` the class's action guards it.
  void admit(sd_bus_message* call, MethodClass cls, Run run, Refuse refuse,
             Guard guard = nullptr);

  // The user of a call's sender, as the bus named it: while a call the gate
  // let through runs, always known. For a call that has not come through
  // the gate, asked of the bus now (blocking), once per unique name; none
  // when the bus cannot say.
  std::optional<uid_t> uidOf(sd_bus_message* call);

 private:
  struct Waiting {
    BusMessagePtr call;
    MethodClass cls;
    Run run;
    Refuse refuse;
    Guard guard;
    size_t bytes = 0;
    std::vector<std::string> authorized;  // actions polkit said yes to
  };
  struct Sender {
    std::deque<Waiting> calls;
    bool asking = false;   // polkit is being asked for the first call
    bool unknown = false;  // the bus could not name its user
    bool gone = false;     // it left the bus
  };
  struct Lookup {
    CallerGate* gate;
    std::string sender;
    BusSlotPtr slot;
  };

  std::optional<uid_t> knownUid(const std::string& sender) const;
  void lookUp(const std::string& sender);
  void pump(const std::string& sender);
  void finish(Waiting& waiting, const Decision& decision, bool byPolkit);
  void pop(const std::string& name, Sender& sender, const Decision& decision,
           bool byPolkit);
  static int onUid(sd_bus_message* reply, void* userdata, sd_bus_error*);
  static int onOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*);

  sd_bus* bus_;
  const uid_t helperUid_;
  PolkitAuthority polkit_;
  WaitingBudget budget_;
  BusSlotPtr ownerSlot_;
  // A unique name's user is fixed when it connects: asked once per name.
  std::map<std::string, uid_t> uids_;
  std::map<std::string, std::unique_ptr<Lookup>> lookups_;
  std::map<std::string, Sender> senders_;
};

}  // namespace zen::helper
