// The five setting methods, each a route with its form on either back-end.
// The dispatcher stored the call's values; a call with its required values
// present goes to the back-end, one without them is answered at once and
// sends nothing.
#include "vpn_channel/handlers.h"
#include "vpn_channel/vpn_plugin.h"

namespace zen {
namespace {

// The check reads the stored state rather than the arguments. The dispatcher overwrites every
// field of the row first, so a value left by an earlier call cannot satisfy it. Passing the check
// is also what lets the helper forms below dereference their required values.
void routeIfPresent(VPNPlugin& plugin, engine::MethodResultPtr result,
                    const SettingRoute& route) {
  if (!route.present(plugin.state())) {
    result->success();
    return;
  }
  // The routes have static storage, so the reference stays valid after this returns. From here the
  // result belongs to the back-end.
  plugin.backend().applySetting(std::move(result), route);
}

// Absent optional values go to the tunnel manager as none (it applies its
// own defaults) and to the helper as the helper's defaults.
constexpr SettingRoute kHive = {
    [](const VPNPluginState& s) { return s.ip && s.port && s.hive; },
    [](const VPNPluginState& s, VPNManager& vpn, auto completion) {
      vpn.setHive(s.ip, s.port, s.hive, s.dnsProtocol, s.uploadSpeedLimit,
                  s.downloadSpeedLimit, s.ipv6Enable, std::move(completion));
    },
    [](const VPNPluginState& s, ZENHelperProtocol& helper, OnceClosure done) {
      // A call with only ip, port and hive sends "tls", "6400", "0" and "off" for the other four.
      // An explicit uploadSpeedLimit of "100" replaces "6400" and leaves the other three defaults
      // in place.
      helper.setHive(s.dylib, *s.ip, *s.port, *s.hive,
                     s.dnsProtocol.value_or("tls"),
                     s.uploadSpeedLimit.value_or("6400"),
                     s.downloadSpeedLimit.value_or("0"),
                     s.ipv6Enable.value_or("off"), std::move(done));
    },
};

// All five values are required and none has a default, so a call lacking only version sends
// nothing. The app field here is separate from deviceApp, which "init" passes to the core.
constexpr SettingRoute kToken = {
    [](const VPNPluginState& s) {
      return s.app && s.uid && s.token && s.device && s.version;
    },
    [](const VPNPluginState& s, VPNManager& vpn, auto completion) {
      vpn.setToken(s.app, s.uid, s.token, s.device, s.version,
                   std::move(completion));
    },
    [](const VPNPluginState& s, ZENHelperProtocol& helper, OnceClosure done) {
      helper.setToken(s.dylib, *s.app, *s.uid, *s.token, *s.device, *s.version,
                      std::move(done));
    },
};

// s.state is one text field of the record, the value this method requires, and not the state
// record itself.
constexpr SettingRoute kForceRouting = {
    [](const VPNPluginState& s) { return s.state.has_value(); },
    [](const VPNPluginState& s, VPNManager& vpn, auto completion) {
      // The manager is handed the optional as it is; the helper form dereferences it first.
      vpn.setForce(s.state, std::move(completion));
    },
    [](const VPNPluginState& s, ZENHelperProtocol& helper, OnceClosure done) {
      helper.setForce(s.dylib, *s.state, std::move(done));
    },
};

constexpr SettingRoute kRules = {
    [](const VPNPluginState& s) { return s.rules.has_value(); },
    [](const VPNPluginState& s, VPNManager& vpn, auto completion) {
      vpn.setRule(s.rules, std::move(completion));
    },
    [](const VPNPluginState& s, ZENHelperProtocol& helper, OnceClosure done) {
      helper.setRule(s.dylib, *s.rules, std::move(done));
    },
};

// Uses a field of its own, so a call for one kind of rules neither needs nor changes the stored
// value of the other.
constexpr SettingRoute kCidrRules = {
    [](const VPNPluginState& s) { return s.cidrRules.has_value(); },
    [](const VPNPluginState& s, VPNManager& vpn, auto completion) {
      vpn.setCidrRule(s.cidrRules, std::move(completion));
    },
    [](const VPNPluginState& s, ZENHelperProtocol& helper, OnceClosure done) {
      helper.setCidrRule(s.dylib, *s.cidrRules, std::move(done));
    },
};

}  // namespace

// The arguments go unused in these handlers because their values are already in the state; only
// the route differs.
void handleSetHive(VPNPlugin& plugin, const ArgumentMap&,
                   engine::MethodResultPtr result) {
  routeIfPresent(plugin, std::move(result), kHive);
}

void handleSetToken(VPNPlugin& plugin, const ArgumentMap&,
                    engine::MethodResultPtr result) {
  routeIfPresent(plugin, std::move(result), kToken);
}

void handleSetForceRouting(VPNPlugin& plugin, const ArgumentMap&,
                           engine::MethodResultPtr result) {
  routeIfPresent(plugin, std::move(result), kForceRouting);
}

void handleSetRules(VPNPlugin& plugin, const ArgumentMap&,
                    engine::MethodResultPtr result) {
  routeIfPresent(plugin, std::move(result), kRules);
}

void handleSetCidrRules(VPNPlugin& plugin, const ArgumentMap&,
                        engine::MethodResultPtr result) {
  routeIfPresent(plugin, std::move(result), kCidrRules);
}

}  // namespace zen
