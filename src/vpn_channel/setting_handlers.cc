// The three single-value settings: an absent value is answered at once and
// reaches neither back-end; a present one is routed to the active back-end.
#include "vpn_channel/handlers.h"
#include "vpn_channel/vpn_plugin.h"

namespace zen {
namespace {

void routeIfPresent(const OptionalText& value, engine::MethodResultPtr result) {
  if (!value) {
    result->success();
    return;
  }
  // Routing to a back-end arrives with the helper link and tunnel manager.
  result->notImplemented();
}

}  // namespace

void handleSetForceRouting(VPNPlugin& plugin, const ArgumentMap&,
                           engine::MethodResultPtr result) {
  routeIfPresent(plugin.state().state, std::move(result));
}

void handleSetRules(VPNPlugin& plugin, const ArgumentMap&,
                    engine::MethodResultPtr result) {
  routeIfPresent(plugin.state().rules, std::move(result));
}

void handleSetCidrRules(VPNPlugin& plugin, const ArgumentMap&,
                        engine::MethodResultPtr result) {
  routeIfPresent(plugin.state().cidrRules, std::move(result));
}

}  // namespace zen
