/*
 * Ties each method name of the channel to the argument keys it reads, the state fields those keys
 * fill and the handler that answers. A lookup walks the constant table and hands out a pointer to
 * the row, from which the caller gets both the bindings and the handler. Handlers may then read
 * their values from the plug-in's state, so a key and its field have to stay paired.
 */
#include "vpn_channel/method_table.h"

#include <array>

#include "vpn_channel/handlers.h"

namespace zen {
namespace {

using S = VPNPluginState;

constexpr KeyBinding kPrintKeys[] = {{"message"}};
constexpr KeyBinding kInitKeys[] = {
    {"app", &S::deviceApp},
    {"device_name", &S::deviceName},
    {"device_brand", &S::deviceBrand},
    {"device_model", &S::deviceModel},
    {"device_os_version", &S::deviceOsVersion},
};
// useProxy is a flag, so its text field is given as null to reach the third member.
constexpr KeyBinding kOnKeys[] = {
    {"tlsMode", &S::tlsMode},
    {"dnsMode", &S::dnsMode},
    {"useProxy", nullptr, &S::useProxy},
};
constexpr KeyBinding kTunnelPropertyKeys[] = {{"key", &S::property}};
constexpr KeyBinding kSetHiveKeys[] = {
    {"ip", &S::ip},
    {"port", &S::port},
    {"hive", &S::hive},
    {"dnsProtocol", &S::dnsProtocol},
    {"uploadSpeedLimit", &S::uploadSpeedLimit},
    {"downloadSpeedLimit", &S::downloadSpeedLimit},
    {"ipv6Enable", &S::ipv6Enable},
};
constexpr KeyBinding kSetTokenKeys[] = {
    {"app", &S::app},       {"uid", &S::uid},         {"token", &S::token},
    {"device", &S::device}, {"version", &S::version},
};
// This field holds the value that the settings push sends as setForce.
constexpr KeyBinding kSetForceRoutingKeys[] = {{"state", &S::state}};
constexpr KeyBinding kSetRulesKeys[] = {{"rules", &S::rules}};
constexpr KeyBinding kSetCidrRulesKeys[] = {{"cidrRules", &S::cidrRules}};
// No fields are bound: these values serve a single request, and the handler reads them from its
// arguments.
constexpr KeyBinding kGetStunIpKeys[] = {{"server"}, {"port"}, {"prefer_ipv6"}};

// Rows hold spans into the key arrays above, which must therefore outlive the table; an empty pair
// of braces means no arguments.
constexpr std::array kTable = {
    MethodRow{"print", kPrintKeys, handlePrint},
    MethodRow{"access", {}, handleAccess},
    MethodRow{"init", kInitKeys, handleInit},
    MethodRow{"get_tunnel_version", {}, handleGetTunnelVersion},
    MethodRow{"get_status", {}, handleGetStatus},
    MethodRow{"on", kOnKeys, handleOn},
    MethodRow{"off", {}, handleOff},
    MethodRow{"tunnel_property", kTunnelPropertyKeys, handleTunnelProperty},
    MethodRow{"set_hive", kSetHiveKeys, handleSetHive},
    MethodRow{"set_token", kSetTokenKeys, handleSetToken},
    MethodRow{"set_force_routing", kSetForceRoutingKeys, handleSetForceRouting},
    MethodRow{"set_rules", kSetRulesKeys, handleSetRules},
    MethodRow{"set_cidr_rules", kSetCidrRulesKeys, handleSetCidrRules},
    MethodRow{"get_stun_ip", kGetStunIpKeys, handleGetStunIp},
    MethodRow{"repair_network", {}, handleRepairNetwork},
};

}  // namespace

// The pointer leads into the constant table, so it stays valid and the caller must not free it.
const MethodRow* findMethodRow(std::string_view method) {
  for (const MethodRow& row : kTable) {
    if (row.method == method) return &row;
  }
  return nullptr;
}

std::span<const MethodRow> methodTable() { return kTable; }

}  // namespace zen
