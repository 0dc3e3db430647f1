// ProviderLauncher: starts the user's provider of a tunnel configuration
// so that it outlives the host: as a transient service unit of the user's
// service manager when one answers on its private socket in the user's
// runtime folder (the manager then ends it when it stops, at the user's
// logout), otherwise as a process detached from the host: a session of its
// own, no longer the host's child once it has forked (see
// packet_tunnel/provider_main.cc for what ends it then). Main thread only.
#pragma once

#include <sys/types.h>

#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/once_callback.h"
#include "base/sequence_checker.h"
#include "linux/glib_main_queue.h"

namespace zen {

class ProviderLauncher {
 public:
  // Told, on the main thread, when the provider is known not to have
  // started after all.
  using Failed = OnceCallback<void(std::string why)>;

  // `logPath`: where a detached provider writes its lines instead of the
  // system log (a development sandbox's own file); empty: the system log.
  ProviderLauncher(std::string runtimeDir, GLibMainQueue& mainQueue,
                   std::string logPath = "");
  ~ProviderLauncher();
  ProviderLauncher(const ProviderLauncher&) = delete;
  ProviderLauncher& operator=(const ProviderLauncher&) = delete;

  // Starts `argv` (the executable first); `unitPrefix` names its unit. Why
  // nothing could be started, or none. `failed` may run later, or never.
  std::optional<std::string> launch(std::vector<std::string> argv,
                                    const std::string& unitPrefix,
                                    Failed failed);
  // How the last provider was started: "unit NAME" or "detached".
  const std::string& lastWay() const { return lastWay_; }

 private:
  struct UnitStart;
  struct Reaping;

  bool startUnit(const std::vector<std::string>& argv,
                 const std::string& unitPrefix, Failed& failed);
  std::optional<std::string> spawnDetached(std::vector<std::string> argv,
                                           Failed failed);
  void finished(UnitStart* start, bool started);
  static void onExited(void* reaping, GIOCondition reported);

  SequenceChecker sequence_;
  const std::string runtimeDir_;
  const std::string logPath_;
  GLibMainQueue& mainQueue_;
  std::string lastWay_;
  std::list<std::unique_ptr<UnitStart>> unitStarts_;
  std::list<std::unique_ptr<Reaping>> reapings_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zen
