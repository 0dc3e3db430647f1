#include "packet_tunnel/nm_connect_request.h"

#include <arpa/inet.h>

#include "packet_tunnel/nm_plugin_interface.h"
#include "packet_tunnel/nm_vpn_names.h"

namespace zen::nm_vpn {
namespace {

// NetworkManager takes 0.0.0.0 for no gateway and refuses the Config.
std::optional<uint32_t> ipv4Gateway(const nlohmann::json& options) {
  const auto it = options.find("ip");
  if (it == options.end() || !it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
  if (address.s_addr == 0) return std::nullopt;
  return address.s_addr;
}

}  // namespace

ConnectPlan planConnect(const VpnSetting& setting) {
  ConnectPlan plan{nlohmann::json::object(), std::nullopt};
  for (const auto& [key, value] : setting.data) {
    if (key.size() > kOptionPrefix.size() && key.starts_with(kOptionPrefix)) {
      plan.options[key.substr(kOptionPrefix.size())] = value;
    }
  }
  // A secret never travels as data; should both name one option, the
  // secret agent's value is the current one.
  for (const auto& [key, value] : setting.secrets) plan.options[key] = value;
  plan.gateway = ipv4Gateway(plan.options);
  return plan;
}

std::string settingNeedingSecrets(const VpnSetting& setting) {
  for (const char* name : kSecretOptions) {
    const auto it = setting.secrets.find(name);
    if (it == setting.secrets.end() || it->second.empty()) return kVpnSetting;
  }
  return "";
}

}  // namespace zen::nm_vpn
