#include "testing/fake_tunnel.h"

#include <algorithm>

namespace zen::testing {

void FakeTunnelPreferences::loadAll(LoadCompletion completion) {
  ++loads;
  auto run = [this, completion = std::move(completion)]() mutable {
    if (loadError) {
      std::move(completion)({}, loadError);
    } else {
      std::move(completion)(stored, std::nullopt);
    }
  };
  if (hold) {
    held_.push_back(std::move(run));
  } else {
    run();
  }
}

void FakeTunnelPreferences::save(const TunnelConfiguration& configuration,
                                 SaveCompletion completion) {
  saves.push_back(configuration);
  auto run = [this, configuration,
              completion = std::move(completion)]() mutable {
    if (saveError) {
      std::move(completion)(configuration, saveError);
      return;
    }
    TunnelConfiguration saved = configuration;
    if (saved.identifier.empty()) {
      saved.identifier = "config-" + std::to_string(nextIdentifier_++);
    }
    auto it = std::find_if(stored.begin(), stored.end(), [&](const auto& c) {
      return c.identifier == saved.identifier;
    });
    if (it == stored.end()) {
      stored.push_back(saved);
    } else {
      *it = saved;
    }
    std::move(completion)(saved, std::nullopt);
  };
  if (hold) {
    held_.push_back(std::move(run));
  } else {
    run();
  }
}

void FakeTunnelPreferences::release() {
  while (!held_.empty()) {
    OnceClosure next = std::move(held_.front());
    held_.pop_front();
    std::move(next)();
  }
}

TunnelConfiguration FakeTunnelPreferences::entry(
    std::string identifier, bool enabled,
    std::optional<std::string> serverAddress) {
  TunnelConfiguration c;
  c.identifier = std::move(identifier);
  c.enabled = enabled;
  c.localizedDescription = "entry";
  c.protocolConfiguration = TunnelProtocolConfiguration{serverAddress, false};
  return c;
}

std::optional<PlatformError> FakeVPNConnection::startVPNTunnel(
    const StartOptions& options) {
  starts.push_back(options);
  return startError;
}

std::optional<PlatformError> FakeVPNConnection::sendProviderMessage(
    std::vector<uint8_t> message,
    OnceCallback<void(ProviderResponse)> responseHandler) {
  messages.emplace_back(message.begin(), message.end());
  if (sendError) return sendError;
  pendingReplies.push_back(std::move(responseHandler));
  return std::nullopt;
}

void FakeVPNConnection::reply(ProviderResponse response) {
  auto handler = std::move(pendingReplies.front());
  pendingReplies.pop_front();
  std::move(handler)(std::move(response));
}

void FakeVPNConnection::reply(const std::string& text) {
  reply(std::vector<uint8_t>(text.begin(), text.end()));
}

std::shared_ptr<VPNConnection> FakeVPNConnections::connectionFor(
    const TunnelConfiguration& configuration) {
  FakeVPNConnection& c = connection(configuration.identifier);
  c.configuration = configuration;
  return connections_[configuration.identifier];
}

std::shared_ptr<void> FakeVPNConnections::addStatusObserver(
    StatusObserver observer) {
  observers_.push_back(std::move(observer));
  return std::make_shared<int>(static_cast<int>(observers_.size()));
}

FakeVPNConnection& FakeVPNConnections::connection(
    const std::string& identifier) {
  auto& slot = connections_[identifier];
  if (!slot) slot = std::make_shared<FakeVPNConnection>();
  return *slot;
}

void FakeVPNConnections::changeStatus(FakeVPNConnection& connection,
                                      VPNStatus status) {
  connection.currentStatus = status;
  std::shared_ptr<VPNConnection> sender;
  for (auto& [id, c] : connections_) {
    if (c.get() == &connection) sender = c;
  }
  for (const auto& observer : observers_) {
    mainQueue_->post([observer, sender] { observer(sender); });
  }
}

}  // namespace zen::testing
