// TunnelAdapters: the Linux adapters of the extension back-end. On a machine
// whose system VPN service (NetworkManager) is on the bus, that service's
// profiles and activations; otherwise the embedded fallback: a tunnel
// preferences store and the supervisor of the bundle's built-in provider.
// The fallback's store is the user's own, in the user's state folder
// ($XDG_STATE_HOME/zentrio/): no folder shared between users is needed, and
// none can be tampered with by another user. The providers are the user's
// too, met in the user's runtime folder ($XDG_RUNTIME_DIR). Under a sandbox
// root both are machine paths re-rooted there. Built once by the process
// entry on the main thread; outlives every connection handed out.
#pragma once

#include <memory>
#include <string>

#include "linux/glib_main_queue.h"
#include "linux/json_tunnel_preferences.h"
#include "linux/provider_supervisor.h"
#include "linux/system_root.h"

namespace zen {

class Bundle;
struct Platform;

// The system's own VPN service, serving both ports.
class SystemTunnelService {
 public:
  virtual ~SystemTunnelService() = default;
  virtual TunnelPreferences& preferences() = 0;
  virtual VPNConnections& connections() = 0;
  virtual const char* name() const = 0;
};

class TunnelAdapters {
 public:
  // Where the tunnel configurations live under a sandbox root.
  static constexpr char kPreferencesPath[] =
      "/var/lib/zentrio/tunnel-preferences.json";
  // The store's path for `root`: the user's state folder for "/".
  static std::string preferencesPath(const SystemRoot& root);
  // The user's runtime folder for `root`: $XDG_RUNTIME_DIR for "/" (none
  // when it is not set: nothing is started then), /run/user/UID under a
  // sandbox root, made there when missing.
  static std::string runtimePath(const SystemRoot& root);

  // `system`: the system's service, when one was found; none selects the
  // embedded fallback.
  TunnelAdapters(const Bundle& bundle, const SystemRoot& root,
                 GLibMainQueue& mainQueue,
                 std::unique_ptr<SystemTunnelService> system = nullptr);
  ~TunnelAdapters();

  // Fills the extension back-end's ports of `platform`.
  void install(Platform& platform);
  // Which back-end serves, for the log line at start.
  std::string describe() const;
  // The embedded fallback's supervisor; none on the system's service.
  ProviderSupervisor* supervisor() const { return supervisor_.get(); }

 private:
  std::unique_ptr<SystemTunnelService> system_;
  std::unique_ptr<JsonTunnelPreferences> preferences_;
  std::unique_ptr<ProviderSupervisor> supervisor_;
};

}  // namespace zen
