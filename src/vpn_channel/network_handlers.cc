// "get_stun_ip" and "repair_network": each works on one back-end and
// answers at once on the other.
#include "engine/json_values.h"
#include "vpn_channel/handlers.h"
#include "vpn_channel/helper_calls.h"
#include "vpn_channel/vpn_plugin.h"

namespace zen {
namespace {

using namespace std::chrono_literals;

constexpr auto kRepairDeadline = 10s;
constexpr auto kStunDeadline = 5s;
constexpr char kStunErrorCode[] = "STUN_ERROR";
// Also the immediate answer with a packet tunnel, so callers see the same success text on both
// back-ends.
constexpr char kRepaired[] = "0";

}  // namespace

void handleGetStunIp(VPNPlugin& plugin, const ArgumentMap& arguments,
                     engine::MethodResultPtr result) {
  if (!plugin.state().hasPacketTunnel) {
    result->success();  // the helper has no STUN probe
    return;
  }
  MainQueue* mainQueue = plugin.platform().mainQueue;
  // The reply and the deadline compete for this one result. Both hold the shared call, and
  // whichever claims it first answers, while the other does nothing.
  SharedResult call = guardResult(std::move(result));
  plugin.state().vpn->sendStunRequest(
      arguments.text("server"), arguments.text("port"),
      arguments.exactlyTrue("prefer_ipv6"),
      onMainQueue(mainQueue, [call](std::optional<nlohmann::json> reply,
                                    std::optional<PlatformError> error) {
        // An error takes precedence over a reply, and having neither still counts as an empty
        // success.
        call->claim([&](engine::MethodResult& r) {
          if (error) {
            r.error(kStunErrorCode, error->localizedDescription);
          } else if (reply) {
            r.success(encodableFromJson(*reply));  // passed on whole
          } else {
            r.success();
          }
        });
      }));
  // A probe that stays silent for 5 s is answered with nothing rather than with an error.
  mainQueue->postAfter(kStunDeadline, [call] { answerNothing(*call); });
}

void handleRepairNetwork(VPNPlugin& plugin, const ArgumentMap&,
                         engine::MethodResultPtr result) {
  if (plugin.state().hasPacketTunnel) {
    result->success(std::string(kRepaired));
    return;
  }
  MainQueue* mainQueue = plugin.platform().mainQueue;
  SharedResult call = guardResult(std::move(result));
  // The call goes along so that a missing proxy can be answered there; this handler just returns.
  HelperProxy proxy = plugin.helperProxyForCall(call);
  if (!proxy) return;
  // Sent at once: repair does not wait for readiness.
  proxy->resetDNS(onMainQueue(
      mainQueue, [call](bool /*flag*/) { answerText(*call, kRepaired); }));
  // The timer holds only the call, not the plug-in, so it can fire after this handler's references
  // are gone.
  mainQueue->postAfter(kRepairDeadline,
                       [call] { answerText(*call, kNoReplyInTime); });
}

}  // namespace zen
