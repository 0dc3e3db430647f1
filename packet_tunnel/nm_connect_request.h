// What NetworkManager's vpn setting asks of the plug-in service, without
// the bus: the provider's start options, the gateway NetworkManager must be
// told, and whether a secret is still missing. Pure; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace zen::nm_vpn {

// The vpn setting's two dictionaries: vpn.data and vpn.secrets.
struct VpnSetting {
  std::map<std::string, std::string> data;
  std::map<std::string, std::string> secrets;
};

struct ConnectPlan {
  // A JSON object of strings, as TunnelCommands::start takes it: every
  // "option.<name>" data item as <name>, then every secret item.
  nlohmann::json options;
  // The start option "ip" in network byte order, as Config's "gateway"
  // carries it; none unless it is an IPv4 literal other than 0.0.0.0.
  std::optional<uint32_t> gateway;
};

ConnectPlan planConnect(const VpnSetting& setting);

// NeedSecrets' answer: "vpn" while a secret option is missing or empty,
// otherwise "" (nothing to ask for).
std::string settingNeedingSecrets(const VpnSetting& setting);

}  // namespace zen::nm_vpn
