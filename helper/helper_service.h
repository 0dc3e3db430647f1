// HelperService: the helper's object on the bus. It exports the helper
// protocol, lets each call through its CallerGate, and keeps the tunnel
// state it is told. It moves no packets. The helper's event loop thread
// only.
//
// Test switches, compiled only into development builds (ZEN_DEV_SANDBOX),
// are read only when ZEN_HELPER_TEST_BUS=1 is in the environment, which
// only a test bus's activation environment sets:
//   ZEN_HELPER_TEST_DELAY_MS   delay every reply by this many milliseconds
//   ZEN_HELPER_TEST_REFUSE     answer Access with false
//   ZEN_HELPER_TEST_BUILD      report this build from GetVersion
//   ZEN_HELPER_TEST_EXIT_ON    die, without replying, when this method arrives
// Development builds also read, from the bus's activation environment:
//   ZENTRIO_ROOT               install update packages under this folder
//   ZENTRIO_UPDATE_KEYRING     trust this keyring for updates instead of the
//                              built-in key
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "helper/caller_gate.h"
#include "helper/tunnel_core.h"
#include "helper/update_installer.h"
#include "helper_link/helper_bus_methods.h"
#include "linux/sd_bus_ptr.h"

namespace zen::helper {

struct TestSwitches {
  uint64_t delayMs = 0;
  bool refuseAccess = false;
  std::string build;
  std::string exitOn;

  // `build`: the build this helper reports outside tests.
  static TestSwitches fromEnvironment(std::string build);
};

// Where updates go and which key they need: the system and the built-in key,
// unless a development build is told otherwise.
UpdateSettings updateSettingsFromEnvironment();

class HelperService {
 public:
  HelperService(sd_bus* bus, sd_event* event, TestSwitches switches,
                UpdateSettings updates);
  HelperService(const HelperService&) = delete;
  HelperService& operator=(const HelperService&) = delete;

  // Exports the object and takes the helper's name; negative errno on
  // failure.
  int start();

 private:
  // Appends a reply's out-arguments; returns a negative errno on failure.
  using Fill = std::function<int(sd_bus_message*)>;
  using Handler = int (HelperService::*)(sd_bus_message*);
  // One method: its row of the bus table (name, signatures, class, what it
  // does to the tunnel) and what answers it.
  struct Method {
    const helper_bus::Method* bus;
    Handler handler;
  };
  static const Method kMethods[helper_bus::kAll.size()];
  struct Delayed;

  static int sendDelayed(sd_event_source* source, uint64_t, void* userdata);
  static int onCall(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int refuseLongArguments(sd_bus_message* m,
                                 const helper_bus::Method& method);
  static int refuse(sd_bus_message* m, const std::string& reason,
                    bool byPolkit);
  static int refuseAccess(sd_bus_message* m, const std::string& reason,
                          bool byPolkit);

  int respond(sd_bus_message* call, Fill fill);
  int sendReply(sd_bus_message* call, const Fill& fill);
  // Ends the loop once asked to, and no update is being installed.
  void exitIfAsked();
  void maybeExit(sd_bus_message* call) const;
  int noValue(sd_bus_message* call, int strings);

  int onAccess(sd_bus_message* m);
  int onTunnelInit(sd_bus_message* m);
  int onGetTunnelVersion(sd_bus_message* m);
  int onIosOn(sd_bus_message* m);
  int onIosOff(sd_bus_message* m);
  int onGetStatus(sd_bus_message* m);
  int onSetHive(sd_bus_message* m);
  int onSetToken(sd_bus_message* m);
  int onSetPair(sd_bus_message* m);
  int onResetDNS(sd_bus_message* m);
  int onGetVersion(sd_bus_message* m);
  int onExitHelper(sd_bus_message* m);
  int onInAppUpdate(sd_bus_message* m);

  sd_bus* bus_;
  sd_event* event_;
  const TestSwitches switches_;
  CallerGate gate_;
  TunnelCore core_;
  UpdateInstaller updates_;
  BusSlotPtr objectSlot_;
  bool tunnelUp_ = false;
  // Who started the running tunnel: only they (and root) change or end it
  // without an administrator's consent.
  std::optional<uid_t> owner_;
  bool exitAfterReply_ = false;
};

}  // namespace zen::helper
