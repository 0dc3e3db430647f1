#include "linux/tunnel_adapters.h"

#include "platform/bundle.h"
#include "platform/platform.h"

namespace zen {

TunnelAdapters::TunnelAdapters(const Bundle& bundle, const SystemRoot& root,
                               MainQueue* mainQueue)
    : preferences_(root.map(kPreferencesPath),
                   bundle.infoString("CFBundleIdentifier").value_or(""),
                   mainQueue),
      supervisor_(ProviderSupervisor::providerPath(
                      bundle.builtInPlugInsPath().value_or("")),
                  mainQueue) {}

void TunnelAdapters::install(Platform& platform) {
  platform.tunnelPreferences = &preferences_;
  platform.vpnConnections = &supervisor_;
}

}  // namespace zen
