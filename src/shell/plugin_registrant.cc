#include "shell/plugin_registrant.h"

#include <string_view>

#include "shell/deep_link_plugin.h"
#include "update/in_app_update.h"
#include "vpn_channel/vpn_plugin.h"

namespace zen {

void registerGeneratedPlugins(engine::PluginRegistry& registry) {
  for (const char* name : kPublishedPlugins) {
    engine::PluginRegistrar& registrar = registry.registrarForPlugin(name);
    if (std::string_view(name) == kDeepLinkPluginName) {
      DeepLinkPlugin::registerWithRegistrar(registrar);
    }
  }
}

void registerAllPlugins(engine::PluginRegistry& registry,
                        const Platform& platform) {
  registerGeneratedPlugins(registry);
  VPNPlugin::registerWithRegistrar(
      registry.registrarForPlugin(kVPNRegistrarKey));
  InAppUpdate::registerWithRegistrar(
      registry.registrarForPlugin(kInAppUpdateRegistrarKey), platform);
}

}  // namespace zen
