#include "linux/tunnel_adapters.h"

#include <glib.h>
#include <unistd.h>

#include <filesystem>

#include "platform/bundle.h"
#include "platform/platform.h"

namespace zen {

std::string TunnelAdapters::preferencesPath(const SystemRoot& root) {
  if (!root.root().empty()) return root.map(kPreferencesPath);
  return std::string(g_get_user_state_dir()) +
         "/zentrio/tunnel-preferences.json";
}

std::string TunnelAdapters::runtimePath(const SystemRoot& root) {
  if (root.root().empty()) {
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    return runtime && runtime[0] == '/' ? runtime : "";
  }
  const std::filesystem::path path =
      root.root() + "/run/user/" + std::to_string(geteuid());
  std::error_code ignored;
  std::filesystem::create_directories(path, ignored);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                               ignored);
  return path.string();
}

TunnelAdapters::TunnelAdapters(const Bundle& bundle, const SystemRoot& root,
                               GLibMainQueue& mainQueue,
                               std::unique_ptr<SystemTunnelService> system)
    : system_(std::move(system)) {
  if (system_) return;
  const std::string store = preferencesPath(root);
  preferences_ = std::make_unique<JsonTunnelPreferences>(
      store, bundle.infoString("CFBundleIdentifier").value_or(""), &mainQueue);
  const std::string runtime = runtimePath(root);
  // Under a sandbox root the provider's lines stay inside it, where its
  // tests read them, instead of going to the machine's log.
  std::string log;
  if (!root.root().empty() && !runtime.empty()) {
    log = runtime + "/zentrio/provider.log";
  }
  supervisor_ = std::make_unique<ProviderSupervisor>(
      ProviderSupervisor::Places{ProviderSupervisor::providerPath(
                                     bundle.builtInPlugInsPath().value_or("")),
                                 store, runtime, log},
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
