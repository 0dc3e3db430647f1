#include "linux/nm_vpn_connections.h"

#include <NetworkManager.h>

#include <set>

namespace zen {

NmVpnConnections::NmVpnConnections(NMClient* client, NmSecretAgent* agent,
                                   Log& log, MainQueue& mainQueue)
    : client_(client),
      agent_(agent),
      mainQueue_(mainQueue),
      log_(log),
      observers_(mainQueue),
      plugin_(std::make_shared<NmPluginWatch>(client, [this] { refresh(); })) {
  listHandler_ =
      g_signal_connect(client_, "notify::" NM_CLIENT_ACTIVE_CONNECTIONS,
                       G_CALLBACK(&NmVpnConnections::onChanged), this);
  refresh();
}

NmVpnConnections::~NmVpnConnections() {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  plugin_->stopWatching();
  g_signal_handler_disconnect(client_, listHandler_);
  for (auto& [active, handler] : watched_) {
    g_signal_handler_disconnect(active, handler);
    g_object_unref(active);
  }
  for (auto& [uuid, connection] : connections_) connection->forgetAgent();
}

void NmVpnConnections::onChanged(void*, void*, void* self) {
  static_cast<NmVpnConnections*>(self)->refresh();
}

void NmVpnConnections::refresh() {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  std::set<NMActiveConnection*> listed;
  const GPtrArray* actives = nm_client_get_active_connections(client_);
  for (guint i = 0; actives && i < actives->len; ++i) {
    auto* active = static_cast<NMActiveConnection*>(actives->pdata[i]);
    listed.insert(active);
    if (watched_.contains(active)) continue;
    // A VPN's own state says more than the active connection's: both are
    // heard.
    const char* signal = NM_IS_VPN_CONNECTION(active)
                             ? "notify"
                             : "notify::" NM_ACTIVE_CONNECTION_STATE;
    watched_[static_cast<NMActiveConnection*>(g_object_ref(active))] =
        g_signal_connect(active, signal,
                         G_CALLBACK(&NmVpnConnections::onChanged), this);
  }
  for (auto it = watched_.begin(); it != watched_.end();) {
    if (listed.contains(it->first)) {
      ++it;
      continue;
    }
    g_signal_handler_disconnect(it->first, it->second);
    g_object_unref(it->first);
    it = watched_.erase(it);
  }
  for (auto& [uuid, connection] : connections_) {
    connection->observe(activeConnectionOf(client_, uuid));
  }
}

std::shared_ptr<VPNConnection> NmVpnConnections::connectionFor(
    const TunnelConfiguration& configuration) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  auto& slot = connections_[configuration.identifier];
  if (!slot) {
    slot = std::make_shared<NmVpnConnection>(
        client_, agent_, plugin_, mainQueue_, log_, observers_.sink());
    slot->setManager(configuration);
    // Its state as NetworkManager has it now: a tunnel another run of the
    // host started shows as it is.
    slot->observe(activeConnectionOf(client_, configuration.identifier));
  }
  slot->setManager(configuration);
  return slot;
}

bool NmVpnConnections::busy() const {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  for (const auto& [uuid, connection] : connections_) {
    if (connection->busy()) return true;
  }
  return false;
}

std::shared_ptr<void> NmVpnConnections::addStatusObserver(
    StatusObserver observer) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  return observers_.add(std::move(observer));
}

}  // namespace zen
