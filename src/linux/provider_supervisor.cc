#include "linux/provider_supervisor.h"

#include <algorithm>

#include "linux/hand_over.h"

namespace zen {

std::string ProviderSupervisor::providerPath(const std::string& plugInsPath) {
  return plugInsPath + "/PacketTunnel.appex/PacketTunnel";
}

ProviderSupervisor::ProviderSupervisor(Places places, GLibMainQueue& mainQueue,
                                       ProviderConnection::Timing timing)
    : places_(std::move(places)),
      mainQueue_(mainQueue),
      timing_(timing),
      observers_(mainQueue),
      folder_(places_.runtimeDir, mainQueue.context(),
              [this](const std::string& name) { appeared(name); }),
      launcher_(places_.runtimeDir, mainQueue, places_.logPath) {}

// The host goes, and its providers run on; a start or stop it asked for
// and answered reaches its provider first (a start is handed over only once
// the provider it launched has greeted), or the user's "on" right before a
// quit would be lost.
ProviderSupervisor::~ProviderSupervisor() {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  handOver(mainQueue_.context(), timing_.handOver, [this] {
    return std::any_of(connections_.begin(), connections_.end(),
                       [](const auto& entry) { return entry.second->busy(); });
  });
  for (const auto& entry : connections_) entry.second->detach();
}

std::shared_ptr<VPNConnection> ProviderSupervisor::connectionFor(
    const TunnelConfiguration& configuration) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  const std::string name =
      ProviderConnection::socketName(configuration.identifier);
  auto& slot = connections_[name];
  if (!slot) {
    slot = std::make_shared<ProviderConnection>(
        ProviderConnection::Home{places_.executable, places_.storePath, folder_,
                                 launcher_},
        configuration.identifier, mainQueue_, observers_.sink(), timing_);
    // A tunnel that a host before this one left running is found here.
    slot->attach();
  }
  slot->setManager(configuration);
  return slot;
}

void ProviderSupervisor::appeared(const std::string& name) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  const auto it = connections_.find(name);
  if (it != connections_.end()) it->second->attach();
}

std::shared_ptr<void> ProviderSupervisor::addStatusObserver(
    StatusObserver observer) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  return observers_.add(std::move(observer));
}

}  // namespace zen
