#include "shell/own_channels.h"

#include "update/in_app_update.h"
#include "vpn_channel/vpn_plugin.h"

namespace zen {

void registerOwnChannels(engine::PluginRegistry& registry,
                         const Platform& platform) {
  VPNPlugin::registerWithRegistrar(
      registry.registrarForPlugin(kVPNRegistrarKey));
  InAppUpdate::registerWithRegistrar(
      registry.registrarForPlugin(kInAppUpdateRegistrarKey), platform);
}

}  // namespace zen
