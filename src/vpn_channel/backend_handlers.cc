// The methods the back-end serves: the dispatcher stored the call's values,
// and the back-end chosen at construction answers.
#include "vpn_channel/handlers.h"
#include "vpn_channel/vpn_plugin.h"

namespace zen {

void handleAccess(VPNPlugin& plugin, const ArgumentMap&,
                  engine::MethodResultPtr result) {
  plugin.backend().access(std::move(result));
}

void handleInit(VPNPlugin& plugin, const ArgumentMap&,
                engine::MethodResultPtr result) {
  const VPNPluginState& s = plugin.state();
  // The in-process core first, on both back-ends: "get_tunnel_version" and
  // "tunnel_property" use it.
  s.vpn->tunnelInit(s.deviceApp, s.deviceName, s.deviceBrand, s.deviceModel,
                    s.deviceOsVersion);
  plugin.backend().init(std::move(result));
}

void handleGetStatus(VPNPlugin& plugin, const ArgumentMap&,
                     engine::MethodResultPtr result) {
  plugin.backend().getStatus(std::move(result));
}

void handleOn(VPNPlugin& plugin, const ArgumentMap&,
              engine::MethodResultPtr result) {
  plugin.backend().on(std::move(result));
}

void handleOff(VPNPlugin& plugin, const ArgumentMap&,
               engine::MethodResultPtr result) {
  // First of all, on both back-ends, so that a reconnection starting now
  // does not restore the tunnel.
  plugin.state().vpnOn = false;
  plugin.backend().off(std::move(result));
}

void handleGetStunIp(VPNPlugin& plugin, const ArgumentMap& arguments,
                     engine::MethodResultPtr result) {
  plugin.backend().getStunIp(std::move(result),
                             {arguments.text("server"), arguments.text("port"),
                              arguments.exactlyTrue("prefer_ipv6")});
}

void handleRepairNetwork(VPNPlugin& plugin, const ArgumentMap&,
                         engine::MethodResultPtr result) {
  plugin.backend().repairNetwork(std::move(result));
}

}  // namespace zen
