#include "linux/tunnel_adapters.h"

#include <glib.h>

#include "platform/bundle.h"
#include "platform/platform.h"

namespace zen {

std::string TunnelAdapters::preferencesPath(const SystemRoot& root) {
  if (!root.root().empty()) return root.map(kPreferencesPath);
  return std::string(g_get_user_state_dir()) +
         "/zentrio/tunnel-preferences.json";
}

TunnelAdapters::TunnelAdapters(const Bundle& bundle, const SystemRoot& root,
                               GLibMainQueue& mainQueue)
    : preferences_(preferencesPath(root),
                   bundle.infoString("CFBundleIdentifier").value_or(""),
                   &mainQueue),
      supervisor_(ProviderSupervisor::providerPath(
                      bundle.builtInPlugInsPath().value_or("")),
                  mainQueue) {}

void TunnelAdapters::install(Platform& platform) {
  platform.tunnelPreferences = &preferences_;
  platform.vpnConnections = &supervisor_;
}

}  // namespace zen
