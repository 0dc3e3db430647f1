// The names NetworkManager, the host and the VPN plug-in service share: the
// VPN service type, where each tunnel property lives in a profile's VPN
// data, the secret options, and the plug-in's message interface. Constants
// only; any thread.
#pragma once

#include <string_view>

namespace zen::nm_vpn {

// The profile's vpn.service-type, the plug-in's bus name and its name
// file's service.
inline constexpr char kServiceType[] = "com.zentrio.vpn";

// vpn.data keys holding the tunnel configuration; the description is the
// profile's connection.id and the identifier its connection.uuid. The
// bundle identifier names the application whose entry the profile is; a
// profile has a protocol configuration when it has "disconnect-on-sleep".
inline constexpr char kServerAddressKey[] = "server-address";
inline constexpr char kBundleIdentifierKey[] = "provider-bundle-identifier";
inline constexpr char kEnabledKey[] = "enabled";  // "yes" or "no"
inline constexpr char kDisconnectOnSleepKey[] = "disconnect-on-sleep";

// The host hands every start option to NetworkManager as a vpn.secrets
// item of the activation, through its secret agent. A start option may also
// come as vpn.data "option.<name>".
inline constexpr std::string_view kOptionPrefix = "option.";

// The start options that are secrets proper: never saved, the agent's to
// give (their "<name>-flags" data item says so).
inline constexpr const char* kSecretOptions[] = {"token"};
// NM_SETTING_SECRET_FLAG_AGENT_OWNED | NM_SETTING_SECRET_FLAG_NOT_SAVED.
inline constexpr char kSecretFlags[] = "3";

// The plug-in service's own interface for provider messages.
inline constexpr char kMessagesPath[] = "/com/zentrio/vpn";
inline constexpr char kMessagesInterface[] = "com.zentrio.vpn.Messages";
// SendMessage(ay message) -> (b answered, ay answer)
inline constexpr char kSendMessage[] = "SendMessage";
inline constexpr char kNotRunningError[] = "com.zentrio.vpn.Error.NotRunning";

}  // namespace zen::nm_vpn
