// What every VPN connection adapter answers alike: its errors, and why a
// configuration cannot be started at all. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "platform/vpn_connection.h"

namespace zen {

inline PlatformError vpnError(int64_t code, std::string description) {
  return {kVPNErrorDomain, code, std::move(description), {}};
}

// Why `configuration` cannot be started whatever runs it, or none.
inline std::optional<PlatformError> startRefusal(
    const TunnelConfiguration& configuration) {
  if (!configuration.protocolConfiguration) {
    return vpnError(kConfigurationInvalid,
                    "The VPN configuration has no protocol configuration.");
  }
  if (!configuration.enabled) {
    return vpnError(kConfigurationDisabled,
                    "The VPN configuration is disabled.");
  }
  return std::nullopt;
}

// Whether a connection in `status` is running or on its way, so that a
// start changes nothing.
inline bool isUnderway(VPNStatus status) {
  return status != VPNStatus::kDisconnected && status != VPNStatus::kInvalid;
}

}  // namespace zen
