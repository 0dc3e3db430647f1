// The handlers the channel answers without a back-end.
#include "platform/log.h"
#include "vpn_channel/handlers.h"
#include "vpn_channel/vpn_plugin.h"

namespace zen {
namespace {

// An absent text becomes an empty value, which stays distinct from a text of length zero.
engine::EncodableValue textOrNothing(const OptionalText& text) {
  return text ? engine::EncodableValue(*text) : engine::EncodableValue();
}

}  // namespace

void handlePrint(VPNPlugin& plugin, const ArgumentMap& arguments,
                 engine::MethodResultPtr result) {
  // A missing message is printed as empty text, and the call succeeds either way.
  plugin.platform().log->standardOutput(arguments.text("message").value_or(""));
  result->success();
}

void handleGetTunnelVersion(VPNPlugin& plugin, const ArgumentMap&,
                            engine::MethodResultPtr result) {
  result->success(textOrNothing(plugin.state().vpn->getTunnelVersion()));
}

void handleTunnelProperty(VPNPlugin& plugin, const ArgumentMap&,
                          engine::MethodResultPtr result) {
  // The property name comes from the state, not from the arguments: the table binds "key" to this
  // field, which must be stored before the handler runs.
  VPNPluginState& state = plugin.state();
  result->success(textOrNothing(state.vpn->tunnelProperty(state.property)));
}

}  // namespace zen
