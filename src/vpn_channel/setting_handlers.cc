// The five setting methods. Each call's values are stored by the dispatcher;
// a call with its required values present is routed to the active back-end,
// one without them is answered at once and sends nothing.
#include "vpn_channel/handlers.h"
#include "vpn_channel/vpn_plugin.h"

namespace zen {
namespace {

using HelperStep = void (*)(const VPNPluginState&, ZENHelperProtocol&,
                            OnceClosure);
using ExtensionStep = void (*)(const VPNPluginState&, VPNManager&,
                               VPNManager::ErrorCompletion);

// A tunnel-manager completion that only says the operation ended.
VPNManager::ErrorCompletion ended(OnceClosure done) {
  return [done = std::move(done)](std::optional<PlatformError>) mutable {
    std::move(done)();
  };
}

// Routes a setting to the active back-end. The tunnel manager gets the
// values at once. The helper operation reads them when it runs, after any
// readiness cycle; if a later call cleared a required value meanwhile, it
// sends nothing and the call is answered as done.
void route(VPNPlugin& plugin, engine::MethodResultPtr result,
           bool (*present)(const VPNPluginState&), ExtensionStep extension,
           HelperStep step) {
  std::weak_ptr<VPNPlugin> weak = plugin.weak_from_this();
  plugin.routeSetting(
      std::move(result),
      [weak, extension](OnceClosure done) {
        auto p = weak.lock();
        if (!p) return;
        extension(p->state(), *p->state().vpn, ended(std::move(done)));
      },
      [weak, present, step](const HelperProxy& proxy, OnceClosure done) {
        auto p = weak.lock();
        if (!p || !present(p->state())) {
          std::move(done)();
          return;
        }
        step(p->state(), *proxy, std::move(done));
      });
}

bool hivePresent(const VPNPluginState& s) { return s.ip && s.port && s.hive; }
bool tokenPresent(const VPNPluginState& s) {
  return s.app && s.uid && s.token && s.device && s.version;
}
bool statePresent(const VPNPluginState& s) { return s.state.has_value(); }
bool rulesPresent(const VPNPluginState& s) { return s.rules.has_value(); }
bool cidrRulesPresent(const VPNPluginState& s) {
  return s.cidrRules.has_value();
}

// Answers at once, sending nothing, unless the call's required values are
// present.
void routeIfPresent(VPNPlugin& plugin, engine::MethodResultPtr result,
                    bool (*present)(const VPNPluginState&),
                    ExtensionStep extension, HelperStep step) {
  if (!present(plugin.state())) {
    result->success();
    return;
  }
  route(plugin, std::move(result), present, extension, step);
}

}  // namespace

void handleSetHive(VPNPlugin& plugin, const ArgumentMap&,
                   engine::MethodResultPtr result) {
  routeIfPresent(
      plugin, std::move(result), hivePresent,
      [](const VPNPluginState& s, VPNManager& vpn, auto completion) {
        // Absent values go as none: the manager applies its own defaults.
        vpn.setHive(s.ip, s.port, s.hive, s.dnsProtocol, s.uploadSpeedLimit,
                    s.downloadSpeedLimit, s.ipv6Enable, std::move(completion));
      },
      [](const VPNPluginState& s, ZENHelperProtocol& helper, OnceClosure done) {
        helper.setHive(s.dylib, *s.ip, *s.port, *s.hive,
                       s.dnsProtocol.value_or("tls"),
                       s.uploadSpeedLimit.value_or("6400"),
                       s.downloadSpeedLimit.value_or("0"),
                       s.ipv6Enable.value_or("off"), std::move(done));
      });
}

void handleSetToken(VPNPlugin& plugin, const ArgumentMap&,
                    engine::MethodResultPtr result) {
  routeIfPresent(
      plugin, std::move(result), tokenPresent,
      [](const VPNPluginState& s, VPNManager& vpn, auto completion) {
        vpn.setToken(s.app, s.uid, s.token, s.device, s.version,
                     std::move(completion));
      },
      [](const VPNPluginState& s, ZENHelperProtocol& helper, OnceClosure done) {
        helper.setToken(s.dylib, *s.app, *s.uid, *s.token, *s.device,
                        *s.version, std::move(done));
      });
}

void handleSetForceRouting(VPNPlugin& plugin, const ArgumentMap&,
                           engine::MethodResultPtr result) {
  routeIfPresent(
      plugin, std::move(result), statePresent,
      [](const VPNPluginState& s, VPNManager& vpn, auto completion) {
        vpn.setForce(s.state, std::move(completion));
      },
      [](const VPNPluginState& s, ZENHelperProtocol& helper, OnceClosure done) {
        helper.setForce(s.dylib, *s.state, std::move(done));
      });
}

void handleSetRules(VPNPlugin& plugin, const ArgumentMap&,
                    engine::MethodResultPtr result) {
  routeIfPresent(
      plugin, std::move(result), rulesPresent,
      [](const VPNPluginState& s, VPNManager& vpn, auto completion) {
        vpn.setRule(s.rules, std::move(completion));
      },
      [](const VPNPluginState& s, ZENHelperProtocol& helper, OnceClosure done) {
        helper.setRule(s.dylib, *s.rules, std::move(done));
      });
}

void handleSetCidrRules(VPNPlugin& plugin, const ArgumentMap&,
                        engine::MethodResultPtr result) {
  routeIfPresent(
      plugin, std::move(result), cidrRulesPresent,
      [](const VPNPluginState& s, VPNManager& vpn, auto completion) {
        vpn.setCidrRule(s.cidrRules, std::move(completion));
      },
      [](const VPNPluginState& s, ZENHelperProtocol& helper, OnceClosure done) {
        helper.setCidrRule(s.dylib, *s.cidrRules, std::move(done));
      });
}

}  // namespace zen
