#include "linux/provider_supervisor.h"

namespace zen {

std::string ProviderSupervisor::providerPath(const std::string& plugInsPath) {
  return plugInsPath + "/PacketTunnel.appex/PacketTunnel";
}

ProviderSupervisor::ProviderSupervisor(std::string executable,
                                       GLibMainQueue& mainQueue,
                                       ProviderConnection::Timing timing)
    : executable_(std::move(executable)),
      mainQueue_(mainQueue),
      timing_(timing),
      observers_(std::make_shared<Observers>(Observers{&mainQueue, {}})) {}

ProviderSupervisor::~ProviderSupervisor() {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  for (const auto& entry : connections_) entry.second->terminate();
}

std::shared_ptr<VPNConnection> ProviderSupervisor::connectionFor(
    const TunnelConfiguration& configuration) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  auto& slot = connections_[configuration.identifier];
  if (!slot) {
    // Posted, never called in place: an observer that acts on the change
    // (the manager re-enabling its configuration) must not run inside the
    // connection's own step.
    auto sink = [observers = std::weak_ptr<Observers>(observers_)](
                    const std::shared_ptr<VPNConnection>& connection) {
      auto o = observers.lock();
      if (!o) return;
      for (const auto& weak : o->list) {
        // Looked up again on delivery: an observer whose token is gone by
        // then is not called.
        o->mainQueue->post([weak, connection] {
          if (auto observer = weak.lock()) (*observer)(connection);
        });
      }
    };
    slot = std::make_shared<ProviderConnection>(executable_, mainQueue_,
                                                std::move(sink), timing_);
  }
  slot->setManager(configuration);
  return slot;
}

std::shared_ptr<void> ProviderSupervisor::addStatusObserver(
    StatusObserver observer) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  auto token = std::make_shared<StatusObserver>(std::move(observer));
  observers_->list.push_back(token);
  return token;
}

}  // namespace zen
