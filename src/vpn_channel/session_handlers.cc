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
constexpr char kHelperUnreachable[] = "1000";
constexpr char kNoReplyInTime[] = "3000";
constexpr char kTimeoutCode[] = "timeout";
constexpr char kTimeoutMessage[] = "Helper did not respond in time";

std::string orEmpty(const OptionalText& text) { return text.value_or(""); }

}  // namespace

void handleAccess(VPNPlugin& plugin, const ArgumentMap&,
                  engine::MethodResultPtr result) {
  VPNPluginState& s = plugin.state();
  if (s.hasPacketTunnel) {
    result->notImplemented();  // the tunnel manager's branch is not wired yet
    return;
  }
  MainQueue* mainQueue = plugin.platform().mainQueue;
  SharedResult call = guardResult(std::move(result));
  if (!plugin.ensureHelperConnection(nullptr)) {
    answerText(*call, kHelperUnreachable);
    return;
  }
  plugin.startHelperVersionCheck();
  HelperProxy proxy =
      plugin.helperProxy(onMainQueue(mainQueue, [call](const PlatformError&) {
        answerText(*call, kHelperUnreachable);
      }));
  if (!proxy) {
    answerText(*call, kHelperUnreachable);
    return;
  }
  proxy->access(
      s.dylib,
      onMainQueue(mainQueue, [call](bool granted, std::string, std::string) {
        answerText(*call, granted ? kAccessGranted : kAccessRefused);
      }));
  armDeadline(mainQueue, kAccessDeadline,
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
  if (!plugin.ensureHelperConnection(call.get())) return;
  HelperProxy proxy = plugin.helperProxy(
      onMainQueue(mainQueue, [call](const PlatformError& error) {
        reportConnectionError(error.localizedDescription, *call);
      }));
  if (!proxy) {
    reportConnectionError(kNoProxyMessage, *call);
    return;
  }
  std::weak_ptr<VPNPlugin> weak = plugin.weak_from_this();
  proxy->tunnelInit(s.dylib, orEmpty(s.deviceApp), orEmpty(s.deviceName),
                    orEmpty(s.deviceBrand), orEmpty(s.deviceModel),
                    orEmpty(s.deviceOsVersion),
                    onMainQueue(mainQueue, [weak, call] {
                      // Ready even when the call was already answered.
                      if (auto p = weak.lock()) p->state().helperReady = true;
                      answerNothing(*call);
                    }));
  armDeadline(mainQueue, kInitDeadline, [call] {
    call->claim([](engine::MethodResult& r) {
      r.error(kTimeoutCode, kTimeoutMessage);
    });
  });
}

void handleGetStatus(VPNPlugin& plugin, const ArgumentMap&,
                     engine::MethodResultPtr result) {
  VPNPluginState& s = plugin.state();
  if (s.hasPacketTunnel) {
    result->notImplemented();  // the tunnel manager's branch is not wired yet
    return;
  }
  MainQueue* mainQueue = plugin.platform().mainQueue;
  SharedResult call = guardResult(std::move(result));
  if (!plugin.ensureHelperConnection(nullptr)) {
    answerNothing(*call);
    return;
  }
  // No error reaches the interface: a failed link answers nothing.
  HelperProxy proxy = plugin.helperProxy(onMainQueue(
      mainQueue, [call](const PlatformError&) { answerNothing(*call); }));
  if (!proxy) {
    answerNothing(*call);
    return;
  }
  proxy->getStatus(onMainQueue(mainQueue, [call](bool up) {
    call->claim([up](engine::MethodResult& r) { r.success(up); });
  }));
  armDeadline(mainQueue, kStatusDeadline, [call] { answerNothing(*call); });
}

}  // namespace zen
