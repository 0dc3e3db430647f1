#include "vpn_channel/helper_backend.h"

#include <memory>

#include "vpn_channel/helper_calls.h"
#include "vpn_channel/vpn_plugin.h"

namespace zen {
namespace {

using namespace std::chrono_literals;

constexpr auto kInitDeadline = 5s;
constexpr auto kOnReadyDeadline = 8s;
constexpr auto kOnNotReadyDeadline = 15s;
constexpr auto kRepairDeadline = 10s;

constexpr char kAccessGranted[] = "0";
constexpr char kStarted[] = "0";
constexpr char kRepaired[] = "0";
constexpr char kTimeoutCode[] = "timeout";
constexpr char kTimeoutMessage[] = "Helper did not respond in time";

}  // namespace

HelperBackend::HelperBackend(VPNPlugin& plugin) : plugin_(plugin) {}

void HelperBackend::access(engine::MethodResultPtr result) {
  MainQueue* mainQueue = plugin_.platform().mainQueue;
  SharedResult call = guardResult(std::move(result));
  // The version check starts once a connection exists, before the proxy is
  // asked for; the step below then finds the connection in place.
  if (!plugin_.ensureHelperConnection(nullptr)) {
    answerText(*call, kHelperUnreachable);
    return;
  }
  plugin_.startHelperVersionCheck();
  HelperProxy proxy = plugin_.helperProxyForCall(
      call, engine::EncodableValue(kHelperUnreachable));
  if (!proxy) return;
  proxy->access(plugin_.state().dylib,
                [call](bool granted, std::string, std::string) {
                  answerText(*call, granted ? kAccessGranted : kAccessRefused);
                });
  mainQueue->postAfter(kAccessDeadline,
                       [call] { answerText(*call, kNoReplyInTime); });
}

void HelperBackend::init(engine::MethodResultPtr result) {
  MainQueue* mainQueue = plugin_.platform().mainQueue;
  SharedResult call = guardResult(std::move(result));
  HelperProxy proxy = plugin_.helperProxyForCall(call);
  if (!proxy) return;
  std::weak_ptr<VPNPlugin> weak = plugin_.weak_from_this();
  plugin_.sendTunnelInit(proxy, [weak, call] {
    // Ready even when the call was already answered.
    if (auto p = weak.lock()) p->state().helperReady = true;
    answerNothing(*call);
  });
  mainQueue->postAfter(kInitDeadline, [call] {
    call->claim([](engine::MethodResult& r) {
      r.error(kTimeoutCode, kTimeoutMessage);
    });
  });
}

void HelperBackend::getStatus(engine::MethodResultPtr result) {
  MainQueue* mainQueue = plugin_.platform().mainQueue;
  SharedResult call = guardResult(std::move(result));
  // No error reaches the interface: a failed link answers nothing.
  HelperProxy proxy =
      plugin_.helperProxyForCall(call, engine::EncodableValue());
  if (!proxy) return;
  proxy->getStatus([call](bool up) {
    call->claim([up](engine::MethodResult& r) { r.success(up); });
  });
  mainQueue->postAfter(kStatusDeadline, [call] { answerNothing(*call); });
}

void HelperBackend::on(engine::MethodResultPtr result) {
  MainQueue* mainQueue = plugin_.platform().mainQueue;
  SharedResult call = guardResult(std::move(result));
  HelperProxy proxy = plugin_.helperProxyForCall(
      call, engine::EncodableValue(kHelperUnreachable));
  if (!proxy) return;
  std::weak_ptr<VPNPlugin> weak = plugin_.weak_from_this();
  plugin_.waitForHelper(
      proxy,
      [weak, call, proxy] {
        if (call->claimed()) return;  // answered already: start nothing
        auto p = weak.lock();
        if (!p) return;
        // The modes as they stand now, not as they were when "on" arrived.
        const VPNPluginState& now = p->state();
        proxy->tunnelOn(now.dylib, now.tlsMode.value_or("31"),
                        now.dnsMode.value_or(""), now.useProxy, [weak, call] {
                          call->claim([&](engine::MethodResult& r) {
                            if (auto p = weak.lock()) p->state().vpnOn = true;
                            r.success(std::string(kStarted));
                          });
                        });
      },
      [call](std::string code) { answerText(*call, code); });
  // Read after waitForHelper: a ready helper already has the request.
  mainQueue->postAfter(
      plugin_.state().helperReady ? kOnReadyDeadline : kOnNotReadyDeadline,
      [call] { answerText(*call, kNoReplyInTime); });
}

void HelperBackend::off(engine::MethodResultPtr result) {
  MainQueue* mainQueue = plugin_.platform().mainQueue;
  SharedResult call = guardResult(std::move(result));
  HelperProxy proxy = plugin_.helperProxyForCall(call);
  if (!proxy) return;
  proxy->tunnelOff(plugin_.state().dylib, [call] { answerNothing(*call); });
  mainQueue->postAfter(kOffDeadline, [call] { answerNothing(*call); });
}

void HelperBackend::applySetting(engine::MethodResultPtr result,
                                 const SettingRoute& route) {
  // The operation reads the values when it runs, after any readiness cycle;
  // if a later call cleared a required value meanwhile, it sends nothing and
  // the call is answered as done.
  std::weak_ptr<VPNPlugin> weak = plugin_.weak_from_this();
  plugin_.routeHelperSetting(
      std::move(result), [weak, present = route.present, step = route.helper](
                             const HelperProxy& proxy, OnceClosure done) {
        auto p = weak.lock();
        if (!p || !present(p->state())) {
          std::move(done)();
          return;
        }
        step(p->state(), *proxy, std::move(done));
      });
}

void HelperBackend::getStunIp(engine::MethodResultPtr result, StunArguments) {
  result->success();  // the helper has no STUN probe
}

void HelperBackend::repairNetwork(engine::MethodResultPtr result) {
  MainQueue* mainQueue = plugin_.platform().mainQueue;
  SharedResult call = guardResult(std::move(result));
  HelperProxy proxy = plugin_.helperProxyForCall(call);
  if (!proxy) return;
  // Sent at once: repair does not wait for readiness.
  proxy->resetDNS([call](bool /*flag*/) { answerText(*call, kRepaired); });
  mainQueue->postAfter(kRepairDeadline,
                       [call] { answerText(*call, kNoReplyInTime); });
}

bool HelperBackend::quit(std::chrono::milliseconds wait) {
  // Shared: a reply that comes after the wait gave up still finds it.
  auto answered = std::make_shared<bool>(false);
  plugin_.shutdown([answered] { *answered = true; });
  const std::shared_ptr<HelperConnection> connection =
      plugin_.state().xpcConnection;
  if (*answered || !connection) return *answered;
  // The main thread is held here: serve the helper's bus alone, so the
  // shutdown's own time-out on the main queue never runs in between.
  return connection->serveUntil([answered] { return *answered; }, wait);
}

}  // namespace zen
