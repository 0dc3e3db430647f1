#include "linux/nm_plugin_watch.h"

#include <utility>

#include "packet_tunnel/nm_vpn_names.h"

namespace zen {
namespace {

// Whether `active` may be served by our plug-in service: a VPN of our
// service type, or one whose profile this user may not see.
bool servedByOurPlugin(NMActiveConnection* active) {
  if (!NM_IS_VPN_CONNECTION(active)) return false;
  NMRemoteConnection* remote = nm_active_connection_get_connection(active);
  if (!remote) return true;
  NMSettingVpn* vpn = nm_connection_get_setting_vpn(NM_CONNECTION(remote));
  return vpn && g_strcmp0(nm_setting_vpn_get_service_type(vpn),
                          nm_vpn::kServiceType) == 0;
}

}  // namespace

NmPluginWatch::NmPluginWatch(NMClient* client, std::function<void()> changed)
    : client_(client), changed_(std::move(changed)) {
  watch_ = g_bus_watch_name_on_connection(
      nm_client_get_dbus_connection(client_), nm_vpn::kServiceType,
      G_BUS_NAME_WATCHER_FLAGS_NONE, &NmPluginWatch::onAppeared,
      &NmPluginWatch::onVanished, this, nullptr);
}

NmPluginWatch::~NmPluginWatch() { stopWatching(); }

void NmPluginWatch::stopWatching() {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (watch_) g_bus_unwatch_name(watch_);
  watch_ = 0;
  changed_ = nullptr;
}

void NmPluginWatch::onAppeared(GDBusConnection*, const char*, const char*,
                               gpointer self) {
  auto* watch = static_cast<NmPluginWatch*>(self);
  watch->owned_ = true;
  if (watch->changed_) watch->changed_();
}

void NmPluginWatch::onVanished(GDBusConnection*, const char*, gpointer self) {
  auto* watch = static_cast<NmPluginWatch*>(self);
  watch->owned_ = false;
  if (watch->changed_) watch->changed_();
}

bool NmPluginWatch::freeFor(const std::string& uuid) const {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  bool goingAway = false;
  const GPtrArray* actives = nm_client_get_active_connections(client_);
  for (guint i = 0; actives && i < actives->len; ++i) {
    auto* active = static_cast<NMActiveConnection*>(actives->pdata[i]);
    if (!servedByOurPlugin(active)) continue;
    switch (nm_active_connection_get_state(active)) {
      case NM_ACTIVE_CONNECTION_STATE_DEACTIVATING:
        goingAway = true;
        break;
      case NM_ACTIVE_CONNECTION_STATE_ACTIVATING:
      case NM_ACTIVE_CONNECTION_STATE_ACTIVATED:
        // NetworkManager's to refuse ("only supports a single active
        // connection"); waiting would never end.
        if (const char* its = nm_active_connection_get_uuid(active);
            !its || uuid != its) {
          return true;
        }
        break;
      default:
        break;
    }
  }
  return !goingAway && !owned_;
}

}  // namespace zen
