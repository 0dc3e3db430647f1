// ProviderSupervisor: the VPN connections of the tunnel configurations, each
// a ProviderConnection running the bundle's provider executable, and the
// status notifications, posted on the main queue. Any thread; built and
// destroyed by the process entry, which ends every running provider; its
// connections are not used after that.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "linux/ipc_thread.h"
#include "linux/provider_connection.h"
#include "platform/main_queue.h"
#include "platform/vpn_connection.h"

namespace zen {

class ProviderSupervisor final : public VPNConnections {
 public:
  // The provider inside the bundle's built-in plug-ins folder.
  static std::string providerPath(const std::string& plugInsPath);

  ProviderSupervisor(std::string executable, MainQueue* mainQueue,
                     ProviderConnection::Timing timing = {});
  ~ProviderSupervisor() override;

  std::shared_ptr<VPNConnection> connectionFor(
      const TunnelConfiguration& configuration) override;
  std::shared_ptr<void> addStatusObserver(StatusObserver observer) override;

 private:
  struct Observers;

  const std::string executable_;
  const ProviderConnection::Timing timing_;
  std::shared_ptr<Observers> observers_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ProviderConnection>> connections_;
  // Last member: destroyed first, after the connections were told to end.
  IpcThread io_;
};

}  // namespace zen
