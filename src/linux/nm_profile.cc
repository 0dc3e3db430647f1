#include "linux/nm_profile.h"

#include <string>
#include <vector>

#include "packet_tunnel/nm_vpn_names.h"

namespace zen::nm_profile {
namespace {

const char* flag(bool on) { return on ? "yes" : "no"; }

bool isYes(const char* text) { return text && std::string_view(text) == "yes"; }

NMSettingVpn* vpnOf(NMConnection* profile) {
  return profile ? nm_connection_get_setting_vpn(profile) : nullptr;
}

}  // namespace

bool isOurs(NMConnection* profile, std::string_view bundleIdentifier) {
  NMSettingVpn* vpn = vpnOf(profile);
  if (!vpn) return false;
  const char* type = nm_setting_vpn_get_service_type(vpn);
  const char* owner =
      nm_setting_vpn_get_data_item(vpn, nm_vpn::kBundleIdentifierKey);
  return type && std::string_view(type) == nm_vpn::kServiceType && owner &&
         std::string_view(owner) == bundleIdentifier;
}

TunnelConfiguration toConfiguration(NMConnection* profile) {
  TunnelConfiguration c;
  if (const char* uuid = nm_connection_get_uuid(profile)) c.identifier = uuid;
  if (const char* id = nm_connection_get_id(profile)) {
    c.localizedDescription = id;
  }
  NMSettingVpn* vpn = vpnOf(profile);
  if (!vpn) return c;
  c.enabled = isYes(nm_setting_vpn_get_data_item(vpn, nm_vpn::kEnabledKey));
  if (const char* sleep =
          nm_setting_vpn_get_data_item(vpn, nm_vpn::kDisconnectOnSleepKey)) {
    TunnelProtocolConfiguration protocol;
    protocol.disconnectOnSleep = isYes(sleep);
    if (const char* server =
            nm_setting_vpn_get_data_item(vpn, nm_vpn::kServerAddressKey)) {
      protocol.serverAddress = server;
    }
    c.protocolConfiguration = protocol;
  }
  return c;
}

NMConnection* newProfile(const TunnelConfiguration& configuration,
                         std::string_view bundleIdentifier,
                         const std::string& user) {
  NMConnection* profile = nm_simple_connection_new();
  NMSetting* connection = nm_setting_connection_new();
  g_autofree char* made = nm_utils_uuid_generate();
  const char* uuid = configuration.identifier.empty()
                         ? made
                         : configuration.identifier.c_str();
  // Never started by NetworkManager on its own: the tunnel comes up when
  // the application asks, with the session's options.
  g_object_set(connection, NM_SETTING_CONNECTION_UUID, uuid,
               NM_SETTING_CONNECTION_TYPE, NM_SETTING_VPN_SETTING_NAME,
               NM_SETTING_CONNECTION_AUTOCONNECT, FALSE, nullptr);
  if (!user.empty()) {
    nm_setting_connection_add_permission(NM_SETTING_CONNECTION(connection),
                                         "user", user.c_str(), nullptr);
  }
  nm_connection_add_setting(profile, connection);
  NMSetting* vpn = nm_setting_vpn_new();
  g_object_set(vpn, NM_SETTING_VPN_SERVICE_TYPE, nm_vpn::kServiceType, nullptr);
  nm_connection_add_setting(profile, vpn);
  update(profile, configuration, bundleIdentifier);
  return profile;
}

void update(NMConnection* profile, const TunnelConfiguration& configuration,
            std::string_view bundleIdentifier) {
  NMSettingConnection* connection =
      nm_connection_get_setting_connection(profile);
  // connection.id may not be empty; an unnamed configuration shows as the
  // service.
  const std::string name = configuration.localizedDescription.empty()
                               ? std::string(nm_vpn::kServiceType)
                               : configuration.localizedDescription;
  g_object_set(connection, NM_SETTING_CONNECTION_ID, name.c_str(), nullptr);
  NMSettingVpn* vpn = vpnOf(profile);
  const std::string owner(bundleIdentifier);
  nm_setting_vpn_add_data_item(vpn, nm_vpn::kBundleIdentifierKey,
                               owner.c_str());
  nm_setting_vpn_add_data_item(vpn, nm_vpn::kEnabledKey,
                               flag(configuration.enabled));
  // The agent's to give for each activation, never NetworkManager's to
  // keep.
  for (const char* secret : nm_vpn::kSecretOptions) {
    const std::string key = std::string(secret) + "-flags";
    nm_setting_vpn_add_data_item(vpn, key.c_str(), nm_vpn::kSecretFlags);
  }
  nm_setting_vpn_remove_data_item(vpn, nm_vpn::kServerAddressKey);
  nm_setting_vpn_remove_data_item(vpn, nm_vpn::kDisconnectOnSleepKey);
  if (const auto& protocol = configuration.protocolConfiguration) {
    nm_setting_vpn_add_data_item(vpn, nm_vpn::kDisconnectOnSleepKey,
                                 flag(protocol->disconnectOnSleep));
    if (protocol->serverAddress && !protocol->serverAddress->empty()) {
      nm_setting_vpn_add_data_item(vpn, nm_vpn::kServerAddressKey,
                                   protocol->serverAddress->c_str());
    }
  }
}

bool markAgentSecrets(NMConnection* profile, const StartOptions& options) {
  NMSettingVpn* vpn = vpnOf(profile);
  if (!vpn) return false;
  bool changed = false;
  for (const auto& entry : options) {
    const std::string key = entry.first + "-flags";
    const char* flags = nm_setting_vpn_get_data_item(vpn, key.c_str());
    if (flags && std::string_view(flags) == nm_vpn::kSecretFlags) continue;
    nm_setting_vpn_add_data_item(vpn, key.c_str(), nm_vpn::kSecretFlags);
    changed = true;
  }
  return changed;
}

}  // namespace zen::nm_profile
