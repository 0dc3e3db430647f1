// ProviderSupervisor: the VPN connections of the tunnel configurations, each
// a ProviderConnection running the bundle's provider executable, and the
// status notifications, posted on the main queue. Main thread only; built
// and destroyed by the process entry, which ends every running provider;
// its connections are not used after that.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/sequence_checker.h"
#include "linux/glib_main_queue.h"
#include "linux/provider_connection.h"
#include "linux/vpn_status_observers.h"
#include "platform/vpn_connection.h"

namespace zen {

class ProviderSupervisor final : public VPNConnections {
 public:
  // The provider inside the bundle's built-in plug-ins folder.
  static std::string providerPath(const std::string& plugInsPath);

  ProviderSupervisor(std::string executable, GLibMainQueue& mainQueue,
                     ProviderConnection::Timing timing = {});
  ~ProviderSupervisor() override;

  std::shared_ptr<VPNConnection> connectionFor(
      const TunnelConfiguration& configuration) override;
  std::shared_ptr<void> addStatusObserver(StatusObserver observer) override;

 private:
  SequenceChecker sequence_;
  const std::string executable_;
  GLibMainQueue& mainQueue_;
  const ProviderConnection::Timing timing_;
  VpnStatusObservers observers_;
  std::map<std::string, std::shared_ptr<ProviderConnection>> connections_;
};

}  // namespace zen
