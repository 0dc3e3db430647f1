#include "linux/provider_supervisor.h"

namespace zen {

// Shared with the posted notifications, which may outlive the supervisor.
struct ProviderSupervisor::Observers {
  explicit Observers(MainQueue* queue) : mainQueue(queue) {}
  MainQueue* const mainQueue;
  std::mutex mutex;
  std::vector<std::weak_ptr<StatusObserver>> list;

  void post(const std::shared_ptr<VPNConnection>& connection) {
    std::lock_guard lock(mutex);
    for (const auto& weak : list) {
      // Looked up again on delivery: an observer whose token is gone by
      // then is not called.
      mainQueue->post([weak, connection] {
        if (auto observer = weak.lock()) (*observer)(connection);
      });
    }
  }
};

std::string ProviderSupervisor::providerPath(const std::string& plugInsPath) {
  return plugInsPath + "/PacketTunnel.appex/PacketTunnel";
}

ProviderSupervisor::ProviderSupervisor(std::string executable,
                                       MainQueue* mainQueue,
                                       ProviderConnection::Timing timing)
    : executable_(std::move(executable)),
      timing_(timing),
      observers_(std::make_shared<Observers>(mainQueue)) {}

ProviderSupervisor::~ProviderSupervisor() {
  std::lock_guard lock(mutex_);
  for (const auto& entry : connections_) {
    io_.post([connection = entry.second] { connection->terminate(); });
  }
}

std::shared_ptr<VPNConnection> ProviderSupervisor::connectionFor(
    const TunnelConfiguration& configuration) {
  std::lock_guard lock(mutex_);
  auto& slot = connections_[configuration.identifier];
  if (!slot) {
    std::weak_ptr<Observers> observers = observers_;
    slot = std::make_shared<ProviderConnection>(
        executable_, io_,
        [observers](const std::shared_ptr<VPNConnection>& connection) {
          if (auto o = observers.lock()) o->post(connection);
        },
        timing_);
  }
  slot->setManager(configuration);
  return slot;
}

std::shared_ptr<void> ProviderSupervisor::addStatusObserver(
    StatusObserver observer) {
  auto token = std::make_shared<StatusObserver>(std::move(observer));
  std::lock_guard lock(observers_->mutex);
  observers_->list.push_back(token);
  return token;
}

}  // namespace zen
