// TunnelChaos: seeded schedules of "on", "off", settings and "get_status"
// through the VPN channel of a real host on a real back-end, while a fault
// injector stops the tunnel's provider for a while, kills it, restarts the
// system's VPN service or restarts the host. After each schedule every call
// has been answered exactly once, in its method's vocabulary and by its
// deadline; once the faults have stopped, the tunnel as the system has it
// and as the host reports it equals the last "on" answered "0" or "off"
// answered null (or what the last fault after it promises), with no
// provider process left over. Test thread only: it runs the host's main
// context; faults that take time run on a thread of their own.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/encodable_value.h"
#include "engine/engine_messenger.h"
#include "tests/chaos/vocabulary.h"
#include "tests/integration/test_main_context.h"

namespace zen::chaos {

enum class FaultKind {
  kStopProvider,    // SIGSTOP for a while, then SIGCONT
  kKillProvider,    // SIGKILL
  kRestartService,  // the system's VPN service (NetworkManager)
  kRestartHost,     // the host quits and a new one starts
};

// What the back-end promises for the tunnel after a fault that no command
// follows.
enum class Promise {
  kKeeps,      // the tunnel stays as the last command left it
  kEnds,       // the tunnel ends
  kUnsettles,  // either: the next command decides
};

struct Fault {
  FaultKind kind;
  Promise promise;
  // How often it is picked beside the others: a slow fault (a service that
  // takes seconds to come back) less often.
  unsigned weight = 1;
};

// A real host on a real back-end, as the schedules drive it.
class TunnelUnderChaos {
 public:
  virtual ~TunnelUnderChaos() = default;

  virtual testing::TestMainContext& main() = 0;
  // The running host's side of the VPN channel.
  virtual engine::EngineMessenger& messenger() = 0;
  // Which vocabulary and deadlines apply.
  virtual bool extension() const = 0;
  virtual std::vector<Fault> faults() const = 0;
  // "set_hive"'s arguments: a server the provider can come up with.
  virtual engine::EncodableMap hive() const = 0;
  // The process to stop or kill, or 0 when none runs.
  virtual pid_t providerPid() = 0;
  // Off the main thread: restarts the system's VPN service (killed, or
  // asked to stop) and returns once it serves again.
  virtual void restartService(bool kill) { (void)kill; }
  // Quits the host (its quit path) and starts a new one, with no call
  // pending.
  virtual void restartHost() = 0;
  // The tunnel as the system has it, or none while it is on its way or a
  // provider process is there that its state does not explain; `seen` says
  // what was found.
  virtual std::optional<bool> systemTunnel(std::string* seen) = 0;
  // What helps to understand a failure: the host's log, the service's.
  virtual std::string diagnose() { return ""; }
};

// Runs the seeds; the first schedule that fails adds a failure naming its
// seed and `replayVariable`, and ends the run.
void runTunnelChaos(TunnelUnderChaos& target, Seeds seeds,
                    const char* replayVariable);

}  // namespace zen::chaos
