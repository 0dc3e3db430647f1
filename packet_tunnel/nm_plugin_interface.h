// NetworkManager's half of the VPN plug-in interface, as NetworkManager
// 1.42 defines it (nm-vpn-dbus-interface.h and the interface's
// introspection): the object, the service states, the failure reasons, the
// error names, and the keys of the connection and of the Config and
// Ip4Config signals. Constants only; any thread.
#pragma once

#include <cstdint>

namespace zen::nm_vpn {

inline constexpr char kPluginPath[] =
    "/org/freedesktop/NetworkManager/VPN/Plugin";
inline constexpr char kPluginInterface[] =
    "org.freedesktop.NetworkManager.VPN.Plugin";

// NMVpnServiceState: the State property and the StateChanged signal.
enum class ServiceState : uint32_t {
  kUnknown = 0,
  kInit = 1,
  kShutdown = 2,
  kStarting = 3,
  kStarted = 4,
  kStopping = 5,
  kStopped = 6,
};

// NMVpnPluginFailure: the Failure signal.
enum class PluginFailure : uint32_t {
  kLoginFailed = 0,
  kConnectFailed = 1,
  kBadIpConfig = 2,
};

// NM_DBUS_VPN_ERROR_PREFIX and the names after it.
inline constexpr char kErrorStartingInProgress[] =
    "org.freedesktop.NetworkManager.VPN.Error.StartingInProgress";
inline constexpr char kErrorAlreadyStarted[] =
    "org.freedesktop.NetworkManager.VPN.Error.AlreadyStarted";
inline constexpr char kErrorAlreadyStopped[] =
    "org.freedesktop.NetworkManager.VPN.Error.AlreadyStopped";
inline constexpr char kErrorWrongState[] =
    "org.freedesktop.NetworkManager.VPN.Error.WrongState";
inline constexpr char kErrorBadArguments[] =
    "org.freedesktop.NetworkManager.VPN.Error.BadArguments";

// The connection (a{sa{sv}}): the vpn setting and its two dictionaries,
// each a{ss} in a variant; and whose it is.
inline constexpr char kVpnSetting[] = "vpn";
inline constexpr char kVpnData[] = "data";
inline constexpr char kVpnSecrets[] = "secrets";
// The connection setting's permissions (as): "user:NAME:" for each user a
// private profile belongs to; none for a profile of the whole system.
inline constexpr char kConnectionSetting[] = "connection";
inline constexpr char kConnectionPermissions[] = "permissions";

// Config (a{sv}).
inline constexpr char kConfigTunDevice[] = "tundev";  // s
inline constexpr char kConfigGateway[] = "gateway";   // u, network order
inline constexpr char kConfigHasIp4[] = "has-ip4";    // b
inline constexpr char kConfigHasIp6[] = "has-ip6";    // b
inline constexpr char kConfigMtu[] = "mtu";           // u

// Ip4Config (a{sv}).
inline constexpr char kIp4Address[] = "address";             // u, network order
inline constexpr char kIp4Prefix[] = "prefix";               // u, 1-32
inline constexpr char kIp4NeverDefault[] = "never-default";  // b

}  // namespace zen::nm_vpn
