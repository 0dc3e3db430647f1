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
      observers_(mainQueue) {}

ProviderSupervisor::~ProviderSupervisor() {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  for (const auto& entry : connections_) entry.second->terminate();
}

std::shared_ptr<VPNConnection> ProviderSupervisor::connectionFor(
    const TunnelConfiguration& configuration) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  auto& slot = connections_[configuration.identifier];
  if (!slot) {
    slot = std::make_shared<ProviderConnection>(executable_, mainQueue_,
                                                observers_.sink(), timing_);
  }
  slot->setManager(configuration);
  return slot;
}

std::shared_ptr<void> ProviderSupervisor::addStatusObserver(
    StatusObserver observer) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  return observers_.add(std::move(observer));
}

}  // namespace zen
