// TunnelAdapters: the Linux adapters of the extension back-end, the tunnel
// preferences store under the system root and the provider supervisor of
// the bundle's built-in provider. Built once by the process entry on the
// main thread; outlives every connection handed out.
#pragma once

#include <memory>

#include "linux/json_tunnel_preferences.h"
#include "linux/provider_supervisor.h"
#include "linux/system_root.h"

namespace zen {

class Bundle;
class MainQueue;
struct Platform;

class TunnelAdapters {
 public:
  // Where the machine's tunnel configurations live, before re-rooting.
  static constexpr char kPreferencesPath[] =
      "/var/lib/zentrio/tunnel-preferences.json";

  TunnelAdapters(const Bundle& bundle, const SystemRoot& root,
                 MainQueue* mainQueue);

  // Fills the extension back-end's ports of `platform`.
  void install(Platform& platform);

 private:
  JsonTunnelPreferences preferences_;
  ProviderSupervisor supervisor_;
};

}  // namespace zen
