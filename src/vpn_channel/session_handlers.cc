// "access", "init" and "get_status": opening a tunnel session. None of them
// waits for helper readiness; each talks to the helper as soon as a
// connection exists.
#include "vpn_channel/handlers.h"
#include "vpn_channel/helper_calls.h"
#include "vpn_channel/vpn_plugin.h"

namespace zen {
namespace {

using namespace std::chrono_literals;

constexpr auto kAccessDeadline = 5s;
constexpr auto kInitDeadline = 5s;
constexpr auto kStatusDeadline = 1s;

constexpr char kAccessGranted[] = "0";
constexpr char kTimeoutCode[] = "timeout";
constexpr char kTimeoutMessage[] = "Helper did not respond in time";

}  // namespace

void handleAccess(VPNPlugin& plugin, const ArgumentMap&,
                  engine::MethodResultPtr result) {
  VPNPluginState& s = plugin.state();
  MainQueue* mainQueue = plugin.platform().mainQueue;
  SharedResult call = guardResult(std::move(result));
  if (s.hasPacketTunnel) {
    // The manager's outcome, error or not, is not reported.
    s.vpn->access(onMainQueue(mainQueue, [call](std::optional<PlatformError>) {
      answerNothing(*call);
    }));
    mainQueue->postAfter(kAccessDeadline,
                         [call] { answerText(*call, kNoReplyInTime); });
    return;
  }
  // The version check starts once a connection exists, before the proxy is
  // asked for; the step below then finds the connection in place.
  if (!plugin.ensureHelperConnection(nullptr)) {
    answerText(*call, kHelperUnreachable);
    return;
  }
  plugin.startHelperVersionCheck();
  HelperProxy proxy = plugin.helperProxyForCall(
      call, engine::EncodableValue(kHelperUnreachable));
  if (!proxy) return;
  proxy->access(
      s.dylib,
      onMainQueue(mainQueue, [call](bool granted, std::string, std::string) {
        answerText(*call, granted ? kAccessGranted : kAccessRefused);
      }));
  mainQueue->postAfter(kAccessDeadline,
                       [call] { answerText(*call, kNoReplyInTime); });
}

void handleInit(VPNPlugin& plugin, const ArgumentMap&,
                engine::MethodResultPtr result) {
  VPNPluginState& s = plugin.state();
  // The in-process core first, on both back-ends: "get_tunnel_version" and
  // "tunnel_property" use it.
  s.vpn->tunnelInit(s.deviceApp, s.deviceName, s.deviceBrand, s.deviceModel,
                    s.deviceOsVersion);
  if (s.hasPacketTunnel) {
    result->success();
    return;
  }
  MainQueue* mainQueue = plugin.platform().mainQueue;
  SharedResult call = guardResult(std::move(result));
  HelperProxy proxy = plugin.helperProxyForCall(call);
  if (!proxy) return;
  std::weak_ptr<VPNPlugin> weak = plugin.weak_from_this();
  plugin.sendTunnelInit(proxy, onMainQueue(mainQueue, [weak, call] {
                          // Ready even when the call was already answered.
                          if (auto p = weak.lock()) {
                            p->state().helperReady = true;
                          }
                          answerNothing(*call);
                        }));
  mainQueue->postAfter(kInitDeadline, [call] {
    call->claim([](engine::MethodResult& r) {
      r.error(kTimeoutCode, kTimeoutMessage);
    });
  });
}

void handleGetStatus(VPNPlugin& plugin, const ArgumentMap&,
                     engine::MethodResultPtr result) {
  VPNPluginState& s = plugin.state();
  MainQueue* mainQueue = plugin.platform().mainQueue;
  SharedResult call = guardResult(std::move(result));
  if (s.hasPacketTunnel) {
    s.vpn->status(onMainQueue(mainQueue, [call](bool connected) {
      call->claim(
          [connected](engine::MethodResult& r) { r.success(connected); });
    }));
    mainQueue->postAfter(kStatusDeadline, [call] {
      call->claim([](engine::MethodResult& r) { r.success(false); });
    });
    return;
  }
  // No error reaches the interface: a failed link answers nothing.
  HelperProxy proxy = plugin.helperProxyForCall(call, engine::EncodableValue());
  if (!proxy) return;
  proxy->getStatus(onMainQueue(mainQueue, [call](bool up) {
    call->claim([up](engine::MethodResult& r) { r.success(up); });
  }));
  mainQueue->postAfter(kStatusDeadline, [call] { answerNothing(*call); });
}

}  // namespace zen
