// ProviderSupervisor: the VPN connections of the tunnel configurations, each
// a ProviderConnection to the user's provider of that configuration, and the
// status notifications, posted on the main queue. The providers live in the
// user's runtime folder, outlive the host and are found again by the next
// one; a provider that another host starts is found as it appears. Main
// thread only; built and destroyed by the process entry: it lets go of
// every provider (they run on) once the starts and stops it was asked for
// have reached them, serving the main context meanwhile (at most the
// hand-over's time); its connections are not used after that.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/sequence_checker.h"
#include "linux/glib_main_queue.h"
#include "linux/provider_connection.h"
#include "linux/provider_folder.h"
#include "linux/provider_launcher.h"
#include "linux/vpn_status_observers.h"
#include "platform/vpn_connection.h"

namespace zen {

class ProviderSupervisor final : public VPNConnections {
 public:
  // The provider inside the bundle's built-in plug-ins folder.
  static std::string providerPath(const std::string& plugInsPath);

  // Where the providers of the configurations in `storePath` live: the
  // user's runtime folder `runtimeDir`.
  struct Places {
    std::string executable;
    std::string storePath;
    std::string runtimeDir;
    // Where a detached provider writes its lines; empty: the system log.
    std::string logPath = "";
  };

  ProviderSupervisor(Places places, GLibMainQueue& mainQueue,
                     ProviderConnection::Timing timing = {});
  ~ProviderSupervisor() override;

  std::shared_ptr<VPNConnection> connectionFor(
      const TunnelConfiguration& configuration) override;
  std::shared_ptr<void> addStatusObserver(StatusObserver observer) override;

  // How the last provider was started, for tests and the log.
  const std::string& lastLaunch() const { return launcher_.lastWay(); }

 private:
  void appeared(const std::string& name);

  SequenceChecker sequence_;
  const Places places_;
  GLibMainQueue& mainQueue_;
  const ProviderConnection::Timing timing_;
  VpnStatusObservers observers_;
  ProviderFolder folder_;
  ProviderLauncher launcher_;
  // By socket name: one per configuration.
  std::map<std::string, std::shared_ptr<ProviderConnection>> connections_;
};

}  // namespace zen
