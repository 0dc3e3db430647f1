// "on" and "off": bringing the tunnel up and down. "on" waits for helper
// readiness; "off" never waits.
#include "vpn_channel/handlers.h"
#include "vpn_channel/helper_calls.h"
#include "vpn_channel/vpn_plugin.h"

namespace zen {
namespace {

using namespace std::chrono_literals;

constexpr auto kOnReadyDeadline = 8s;
constexpr auto kOnNotReadyDeadline = 15s;
constexpr auto kOffDeadline = 5s;

constexpr char kStarted[] = "0";

}  // namespace

void handleOn(VPNPlugin& plugin, const ArgumentMap&,
              engine::MethodResultPtr result) {
  VPNPluginState& s = plugin.state();
  if (s.hasPacketTunnel) {
    result->notImplemented();  // the tunnel manager's branch is not wired yet
    return;
  }
  MainQueue* mainQueue = plugin.platform().mainQueue;
  SharedResult call = guardResult(std::move(result));
  HelperProxy proxy = plugin.helperProxyForCall(
      call, engine::EncodableValue(kHelperUnreachable));
  if (!proxy) return;
  std::weak_ptr<VPNPlugin> weak = plugin.weak_from_this();
  plugin.waitForHelper(
      proxy,
      [weak, call, proxy, mainQueue] {
        if (call->claimed()) return;  // answered already: start nothing
        auto p = weak.lock();
        if (!p) return;
        // The modes as they stand now, not as they were when "on" arrived.
        const VPNPluginState& now = p->state();
        proxy->iosOn(now.dylib, now.tlsMode.value_or("31"),
                     now.dnsMode.value_or(""), now.useProxy,
                     onMainQueue(mainQueue, [weak, call] {
                       call->claim([&](engine::MethodResult& r) {
                         if (auto p = weak.lock()) p->state().vpnOn = true;
                         r.success(std::string(kStarted));
                       });
                     }));
      },
      [call](std::string code) { answerText(*call, code); });
  // Read after waitForHelper: a ready helper already has the request.
  mainQueue->postAfter(s.helperReady ? kOnReadyDeadline : kOnNotReadyDeadline,
                       [call] { answerText(*call, kNoReplyInTime); });
}

void handleOff(VPNPlugin& plugin, const ArgumentMap&,
               engine::MethodResultPtr result) {
  VPNPluginState& s = plugin.state();
  // First of all, so that a reconnection starting now does not restore it.
  s.vpnOn = false;
  if (s.hasPacketTunnel) {
    result->notImplemented();  // the tunnel manager's branch is not wired yet
    return;
  }
  MainQueue* mainQueue = plugin.platform().mainQueue;
  SharedResult call = guardResult(std::move(result));
  HelperProxy proxy = plugin.helperProxyForCall(call);
  if (!proxy) return;
  proxy->iosOff(s.dylib,
                onMainQueue(mainQueue, [call] { answerNothing(*call); }));
  mainQueue->postAfter(kOffDeadline, [call] { answerNothing(*call); });
}

}  // namespace zen
