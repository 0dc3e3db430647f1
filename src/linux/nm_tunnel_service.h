// NmTunnelService: the extension back-end on NetworkManager: its client, the
// secret agent, the preferences as profiles and the connections as its VPN
// activations. Main thread only; built by the process entry at start, when
// NetworkManager runs on the system bus.
#pragma once

#include <memory>
#include <string>

#include "linux/nm_secret_agent.h"
#include "linux/nm_tunnel_preferences.h"
#include "linux/nm_vpn_connections.h"
#include "linux/tunnel_adapters.h"

namespace zen {

class NmTunnelService final : public SystemTunnelService {
 public:
  // NetworkManager's service for `bundleIdentifier`, or none (with why in
  // `whyNot`) when NetworkManager is not on the system bus.
  static std::unique_ptr<NmTunnelService> connect(
      const std::string& bundleIdentifier, MainQueue& mainQueue, Log& log,
      std::string* whyNot);
  ~NmTunnelService() override;

  TunnelPreferences& preferences() override { return *preferences_; }
  VPNConnections& connections() override { return *connections_; }
  const char* name() const override { return "NetworkManager"; }

 private:
  explicit NmTunnelService(NMClient* client) : client_(client) {}

  NMClient* client_;
  std::unique_ptr<NmSecretAgent> agent_;
  std::unique_ptr<NmTunnelPreferences> preferences_;
  std::unique_ptr<NmVpnConnections> connections_;
};

}  // namespace zen
