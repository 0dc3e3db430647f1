// NmVpnConnection: the VPN connection of one tunnel configuration kept as a
// NetworkManager profile. Start hands the options to the secret agent, which
// gives them to NetworkManager for this activation only, and asks
// NetworkManager to activate the profile; stop asks it to deactivate. The
// status is the profile's active VPN connection's, as NetworkManager reports
// it, so it is the same for every process and survives the host. Provider
// messages go to the plug-in service's own interface, which decides who may
// send them. Main thread only: libnm serves the main context.
//
// The order of NetworkManager's events this relies on (NetworkManager 1.42,
// src/core/vpn/nm-vpn-connection.c and nm-vpn-manager.c):
// - An activation starts in "prepare" while NetworkManager looks for the
//   owner of the plug-in's bus name (starting the service when there is
//   none) and moves to "need-auth" when it has one. Deactivated in
//   "prepare", it is revived to "need-auth" when the name's owner appears,
//   its deactivation forgotten: a stop is carried out only once the
//   activation has its plug-in, and again should it come back all the same.
// - Its active state goes "deactivating", then "deactivated"; at
//   "deactivated" NetworkManager releases the plug-in for another
//   activation (until then a start is refused: "only supports a single
//   active connection") and only then sends the plug-in Disconnect.
// - A new activation is handed to whoever owns the plug-in's name at that
//   moment, also a plug-in that has been told to disconnect and is ending;
//   the activation then fails. So a start waits until no activation of the
//   plug-in is going away and its name has no owner (NmPluginWatch).
#pragma once

#include <NetworkManager.h>

#include <memory>
#include <optional>
#include <string>

#include "base/sequence_checker.h"
#include "linux/nm_plugin_watch.h"
#include "linux/start_after_stop.h"
#include "linux/vpn_status_observers.h"
#include "platform/log.h"
#include "platform/main_queue.h"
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
  NmVpnConnection(NMClient* client, NmSecretAgent* agent,
                  std::shared_ptr<const NmPluginWatch> plugin,
                  MainQueue& mainQueue, Log& log,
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
  // Whether a start or stop of this host is still under way with
  // NetworkManager: until it is done, the options live only here.
  bool busy() const;

 private:
  // Hands the options to the agent and asks NetworkManager to activate.
  void request(const StartOptions& options);
  void activate();
  // Deactivates `active` unless NetworkManager cannot carry it out yet or
  // is already doing so.
  void stopListed(NMActiveConnection* active);
  void deactivate(NMActiveConnection* active);
  void failed(const char* step, const char* why);
  // A start waiting for the plug-in is sent once it is free, or once it has
  // waited long enough.
  void startWhenFree();
  void setStatus(VPNStatus status);

  SequenceChecker sequence_;
  NMClient* const client_;  // referenced: a connection may outlive the service
  NmSecretAgent* agent_;
  const std::shared_ptr<const NmPluginWatch> plugin_;
  MainQueue& mainQueue_;
  Log& log_;
  const VpnStatusObservers::Sink sink_;
  TunnelConfiguration configuration_;
  VPNStatus status_ = VPNStatus::kDisconnected;
  // Between the start and NetworkManager listing the activation.
  bool requesting_ = false;
  // Asked to stop, until NetworkManager has let go or refused; the stop
  // waits for the activation to be listed and to have its plug-in.
  bool stopping_ = false;
  // A deactivation sent and not yet answered.
  bool deactivating_ = false;
  // A start that came while stopping: carried out once stopped.
  StartAfterStop startAfterStop_;
  // A start waiting for the plug-in to be free, and since when.
  std::optional<StartOptions> waiting_;
  uint64_t waitNumber_ = 0;
  bool waitedEnough_ = false;
};

}  // namespace zen
