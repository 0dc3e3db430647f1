// TunnelAdapters: the Linux adapters of the extension back-end, the tunnel
// preferences store and the provider supervisor of the bundle's built-in
// provider. The store is the user's own, in the user's state folder
// ($XDG_STATE_HOME/zentrio/): no folder shared between users is needed, and
// none can be tampered with by another user. Under a sandbox root it is
// the machine-wide path re-rooted there. Built once by the process entry on
// the main thread; outlives every connection handed out.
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

class TunnelAdapters {
 public:
  // Where the tunnel configurations live under a sandbox root.
  static constexpr char kPreferencesPath[] =
      "/var/lib/zentrio/tunnel-preferences.json";
  // The store's path for `root`: the user's state folder for "/".
  static std::string preferencesPath(const SystemRoot& root);

  TunnelAdapters(const Bundle& bundle, const SystemRoot& root,
                 GLibMainQueue& mainQueue);

  // Fills the extension back-end's ports of `platform`.
  void install(Platform& platform);

 private:
  JsonTunnelPreferences preferences_;
  ProviderSupervisor supervisor_;
};

}  // namespace zen
