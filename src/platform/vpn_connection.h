// VPNConnection and VPNConnections: the VPN connection of each tunnel
// configuration (start with options, stop, status, provider messages) and
// the status-change notifications of every connection. Main queue only:
// methods are called there, and answers and notifications run there, never
// inside the call that caused them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/once_callback.h"
#include "platform/platform_error.h"
#include "platform/tunnel_preferences.h"

namespace zen {

// Numbered as the platform numbers them; the numbers are part of the wire.
enum class VPNStatus : int {
  kInvalid = 0,
  kDisconnected = 1,
  kConnecting = 2,
  kConnected = 3,
  kReasserting = 4,
  kDisconnecting = 5,
};

// Start failures come in kVPNErrorDomain with these codes.
inline constexpr int64_t kConfigurationInvalid = 1;
inline constexpr int64_t kConfigurationDisabled = 2;
inline constexpr int64_t kConnectionFailed = 3;
inline constexpr int64_t kConfigurationStale = 4;

using StartOptions = std::map<std::string, std::string>;
// The provider's answer to a message: its bytes, or none.
using ProviderResponse = std::optional<std::vector<uint8_t>>;

class VPNConnection {
 public:
  virtual ~VPNConnection() = default;

  virtual VPNStatus status() const = 0;
  // The configuration this connection belongs to, as last loaded.
  virtual TunnelConfiguration manager() const = 0;
  // Asks the tunnel to start; the error says why it cannot. Coming up is
  // reported later through status notifications.
  virtual std::optional<PlatformError> startVPNTunnel(
      const StartOptions& options) = 0;
  virtual void stopVPNTunnel() = 0;

  // Whether this connection is a session with a tunnel provider, which alone
  // can carry provider messages.
  virtual bool isProviderSession() const = 0;
  // Hands `message` to the provider. An error when it cannot be sent;
  // otherwise `responseHandler` runs exactly once, later, with the reply or
  // none.
  virtual std::optional<PlatformError> sendProviderMessage(
      std::vector<uint8_t> message,
      OnceCallback<void(ProviderResponse)> responseHandler) = 0;
};

class VPNConnections {
 public:
  using StatusObserver =
      std::function<void(const std::shared_ptr<VPNConnection>&)>;

  virtual ~VPNConnections() = default;

  // The connection of `configuration`: one per stored configuration, the
  // same object for every load of it; it takes the loaded values.
  virtual std::shared_ptr<VPNConnection> connectionFor(
      const TunnelConfiguration& configuration) = 0;
  // Calls `observer` on the main queue with the connection after each of
  // its status changes, as long as the returned token lives.
  virtual std::shared_ptr<void> addStatusObserver(StatusObserver observer) = 0;
};

}  // namespace zen
