// NmVpnConnection: the VPN connection of one tunnel configuration kept as a
// NetworkManager profile. Start hands the options to the secret agent, which
// gives them to NetworkManager for this activation only, and asks
// NetworkManager to activate the profile; stop asks it to deactivate. The
// status is the profile's active VPN connection's, as NetworkManager reports
// it, so it is the same for every process and survives the host. Provider
// messages go to the plug-in service's own interface, which decides who may
// send them. Main thread only: libnm serves the main context.
#pragma once

#include <NetworkManager.h>

#include <memory>
#include <optional>
#include <string>

#include "base/sequence_checker.h"
#include "linux/start_after_stop.h"
#include "linux/vpn_status_observers.h"
#include "platform/log.h"
#include "platform/vpn_connection.h"

namespace zen {

class NmSecretAgent;

// The active connection of the profile `uuid`, or null; of two listed (one
// going away beside its successor), the livelier.
NMActiveConnection* activeConnectionOf(NMClient* client,
                                       const std::string& uuid);

class NmVpnConnection final
    : public VPNConnection,
      public std::enable_shared_from_this<NmVpnConnection> {
 public:
  // `agent` may be null (no agent could be registered): a start then fails.
  NmVpnConnection(NMClient* client, NmSecretAgent* agent, Log& log,
                  VpnStatusObservers::Sink sink);
  ~NmVpnConnection() override;

  VPNStatus status() const override { return status_; }
  TunnelConfiguration manager() const override { return configuration_; }
  void setManager(TunnelConfiguration configuration);
  std::optional<PlatformError> startVPNTunnel(
      const StartOptions& options) override;
  void stopVPNTunnel() override;
  bool isProviderSession() const override { return true; }
  std::optional<PlatformError> sendProviderMessage(
      std::vector<uint8_t> message,
      OnceCallback<void(ProviderResponse)> responseHandler) override;

  // The profile's active connection as NetworkManager lists it now (null:
  // none); the supervisor calls this after every change NetworkManager
  // reports.
  void observe(NMActiveConnection* active);
  // The agent is going away with the service.
  void forgetAgent() { agent_ = nullptr; }

 private:
  void activate();
  void deactivate(NMActiveConnection* active);
  void failed(const char* step, const char* why);
  // Carries out a start that came while stopping, if one did.
  void startAfterStop();
  void setStatus(VPNStatus status);

  SequenceChecker sequence_;
  NMClient* const client_;  // referenced: a connection may outlive the service
  NmSecretAgent* agent_;
  Log& log_;
  const VpnStatusObservers::Sink sink_;
  TunnelConfiguration configuration_;
  VPNStatus status_ = VPNStatus::kDisconnected;
  // Between the start and NetworkManager listing the activation.
  bool requesting_ = false;
  // Asked to stop, until NetworkManager has let go or refused; while
  // requesting, the stop waits for the activation to be listed.
  bool stopping_ = false;
  // A start that came while stopping: carried out once stopped.
  StartAfterStop startAfterStop_;
};

}  // namespace zen
