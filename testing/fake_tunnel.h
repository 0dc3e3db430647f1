// Fakes of the tunnel preferences and the VPN connections. The preferences
// complete on the calling thread, or later when held; the connections record
// what they were asked and post status notifications on the main queue.
// Test thread only.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/main_queue.h"
#include "platform/tunnel_preferences.h"
#include "platform/vpn_connection.h"

namespace zen::testing {

class FakeTunnelPreferences final : public TunnelPreferences {
 public:
  std::vector<TunnelConfiguration> stored;
  std::optional<PlatformError> loadError;
  std::optional<PlatformError> saveError;
  int loads = 0;
  std::vector<TunnelConfiguration> saves;
  // While true, completions wait in `held` until release().
  bool hold = false;

  void loadAll(LoadCompletion completion) override;
  void save(const TunnelConfiguration& configuration,
            SaveCompletion completion) override;
  // Runs the held completions in order.
  void release();

  // An entry of this application's kind, as the store would hold it.
  static TunnelConfiguration entry(std::string identifier, bool enabled,
                                   std::optional<std::string> serverAddress);

 private:
  int nextIdentifier_ = 1;
  std::deque<OnceClosure> held_;
};

class FakeVPNConnection final : public VPNConnection {
 public:
  VPNStatus currentStatus = VPNStatus::kDisconnected;
  TunnelConfiguration configuration;
  bool providerSession = true;
  std::optional<PlatformError> startError;
  std::optional<PlatformError> sendError;
  std::vector<StartOptions> starts;
  int stops = 0;
  std::vector<std::string> messages;
  // Response handlers not yet answered, oldest first.
  std::deque<OnceCallback<void(ProviderResponse)>> pendingReplies;

  VPNStatus status() const override { return currentStatus; }
  TunnelConfiguration manager() const override { return configuration; }
  std::optional<PlatformError> startVPNTunnel(
      const StartOptions& options) override;
  void stopVPNTunnel() override { ++stops; }
  bool isProviderSession() const override { return providerSession; }
  std::optional<PlatformError> sendProviderMessage(
      std::vector<uint8_t> message,
      OnceCallback<void(ProviderResponse)> responseHandler) override;

  // Answers the oldest pending message.
  void reply(ProviderResponse response);
  void reply(const std::string& text);
};

class FakeVPNConnections final : public VPNConnections {
 public:
  explicit FakeVPNConnections(MainQueue* mainQueue) : mainQueue_(mainQueue) {}

  std::shared_ptr<VPNConnection> connectionFor(
      const TunnelConfiguration& configuration) override;
  std::shared_ptr<void> addStatusObserver(StatusObserver observer) override;

  // The connection of the configuration with `identifier`, made on demand.
  FakeVPNConnection& connection(const std::string& identifier);
  // Sets the status and posts the notification to every observer.
  void changeStatus(FakeVPNConnection& connection, VPNStatus status);
  int observers() const { return static_cast<int>(observers_.size()); }

 private:
  MainQueue* mainQueue_;
  std::map<std::string, std::shared_ptr<FakeVPNConnection>> connections_;
  std::vector<StatusObserver> observers_;
};

}  // namespace zen::testing
