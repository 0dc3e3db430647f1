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
                               GLibMainQueue& mainQueue,
                               std::unique_ptr<SystemTunnelService> system)
    : system_(std::move(system)) {
  if (system_) return;
  preferences_ = std::make_unique<JsonTunnelPreferences>(
      preferencesPath(root),
      bundle.infoString("CFBundleIdentifier").value_or(""), &mainQueue);
  supervisor_ = std::make_unique<ProviderSupervisor>(
      ProviderSupervisor::providerPath(
          bundle.builtInPlugInsPath().value_or("")),
      mainQueue);
}

TunnelAdapters::~TunnelAdapters() = default;

void TunnelAdapters::install(Platform& platform) {
  if (system_) {
    platform.tunnelPreferences = &system_->preferences();
    platform.vpnConnections = &system_->connections();
    return;
  }
  platform.tunnelPreferences = preferences_.get();
  platform.vpnConnections = supervisor_.get();
}

std::string TunnelAdapters::describe() const {
  if (system_)
    return std::string("the system's VPN service, ") + system_->name();
  return "the embedded provider supervisor and tunnel store";
}

}  // namespace zen
