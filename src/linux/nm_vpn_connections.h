// NmVpnConnections: the VPN connections of this application's NetworkManager
// profiles and their status notifications. It follows NetworkManager's list
// of active connections and each one's state, and tells every connection of
// its profile's current state after each change. Main thread only: libnm
// serves the main context.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/sequence_checker.h"
#include "linux/nm_vpn_connection.h"
#include "linux/vpn_status_observers.h"

namespace zen {

class NmVpnConnections final : public VPNConnections {
 public:
  NmVpnConnections(NMClient* client, NmSecretAgent* agent, Log& log,
                   MainQueue& mainQueue);
  ~NmVpnConnections() override;
  NmVpnConnections(const NmVpnConnections&) = delete;
  NmVpnConnections& operator=(const NmVpnConnections&) = delete;

  std::shared_ptr<VPNConnection> connectionFor(
      const TunnelConfiguration& configuration) override;
  std::shared_ptr<void> addStatusObserver(StatusObserver observer) override;
  // Whether a start or stop of this host is still under way with
  // NetworkManager.
  bool busy() const;

 private:
  static void onChanged(void* instance, void* pspec, void* self);
  // Follows the active connections listed now, and tells each connection.
  void refresh();

  SequenceChecker sequence_;
  NMClient* const client_;
  NmSecretAgent* const agent_;
  MainQueue& mainQueue_;
  Log& log_;
  VpnStatusObservers observers_;
  // Followed for every connection: whether the plug-in can take a start.
  const std::shared_ptr<NmPluginWatch> plugin_;
  std::map<std::string, std::shared_ptr<NmVpnConnection>> connections_;
  // The active connections whose state changes are heard: each holds a
  // reference and its handler.
  std::map<NMActiveConnection*, unsigned long> watched_;
  unsigned long listHandler_ = 0;
};

}  // namespace zen
