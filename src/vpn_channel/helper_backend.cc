#include "vpn_channel/helper_backend.h"

#include <memory>
#include <utility>

#include "platform/main_queue.h"
#include "vpn_channel/helper_calls.h"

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

HelperBackend::HelperBackend(const Platform& platform, VPNPluginState& session,
                             std::function<void()> tellInterface)
    : mainQueue_(platform.mainQueue),
      session_(session),
      link_(platform, session, std::move(tellInterface)) {}

void HelperBackend::access(engine::MethodResultPtr result) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  SharedResult call = guardResult(std::move(result));
  // The version check starts once a connection exists, before the proxy is
  // asked for; the step below then finds the connection in place.
  if (!link_.ensureHelperConnection(nullptr)) {
    answerText(*call, kHelperUnreachable);
    return;
  }
  link_.startHelperVersionCheck();
  HelperProxy proxy = link_.helperProxyForCall(
      call, engine::EncodableValue(kHelperUnreachable));
  if (!proxy) return;
  proxy->access(session_.dylib, [call](bool granted, std::string, std::string) {
    answerText(*call, granted ? kAccessGranted : kAccessRefused);
  });
  mainQueue_->postDeadline(kAccessDeadline, call->answered(),
                           [call] { answerText(*call, kNoReplyInTime); });
}

void HelperBackend::init(engine::MethodResultPtr result) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  SharedResult call = guardResult(std::move(result));
  HelperProxy proxy = link_.helperProxyForCall(call);
  if (!proxy) return;
  link_.sendTunnelInit(proxy, [link = link_.weakPtr(), call] {
    // Ready even when the call was already answered.
    if (HelperLink* l = link.get()) l->markReady();
    answerNothing(*call);
  });
  mainQueue_->postDeadline(kInitDeadline, call->answered(), [call] {
    call->claim([](engine::MethodResult& r) {
      r.error(kTimeoutCode, kTimeoutMessage);
    });
  });
}

void HelperBackend::getStatus(engine::MethodResultPtr result) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  SharedResult call = guardResult(std::move(result));
  // No error reaches the interface: a failed link answers nothing.
  HelperProxy proxy = link_.helperProxyForCall(call, engine::EncodableValue());
  if (!proxy) return;
  proxy->getStatus([call](bool up) {
    call->claim([up](engine::MethodResult& r) { r.success(up); });
  });
  mainQueue_->postDeadline(kStatusDeadline, call->answered(),
                           [call] { answerNothing(*call); });
}

void HelperBackend::on(engine::MethodResultPtr result) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  SharedResult call = guardResult(std::move(result));
  HelperProxy proxy = link_.helperProxyForCall(
      call, engine::EncodableValue(kHelperUnreachable));
  if (!proxy) return;
  const WeakPtr<HelperBackend> weak = weakFactory_.getWeakPtr();
  link_.waitForHelper(
      proxy,
      [weak, call, proxy] {
        if (call->claimed()) return;  // answered already: start nothing
        HelperBackend* self = weak.get();
        if (!self) return;
        // The modes as they stand now, not as they were when "on" arrived.
        const VPNPluginState& now = self->session_;
        // An "off" sent after this start reaches the helper after it: the
        // tunnel is off then, and a reconnection must not bring it back.
        proxy->tunnelOn(now.dylib, now.tlsMode.value_or("31"),
                        now.dnsMode.value_or(""), now.useProxy,
                        [weak, call, offs = self->offsSent_] {
                          call->claim([&](engine::MethodResult& r) {
                            HelperBackend* self = weak.get();
                            if (self && self->offsSent_ == offs) {
                              self->session_.vpnOn = true;
                            }
                            r.success(std::string(kStarted));
                          });
                        });
      },
      [call](std::string code) { answerText(*call, code); });
  // Read after waitForHelper: a ready helper already has the request.
  mainQueue_->postDeadline(
      link_.state() == HelperLink::State::ready ? kOnReadyDeadline
                                                : kOnNotReadyDeadline,
      call->answered(), [call] { answerText(*call, kNoReplyInTime); });
}

void HelperBackend::off(engine::MethodResultPtr result) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  SharedResult call = guardResult(std::move(result));
  HelperProxy proxy = link_.helperProxyForCall(call);
  if (!proxy) return;
  ++offsSent_;
  proxy->tunnelOff(session_.dylib, [call] { answerNothing(*call); });
  mainQueue_->postDeadline(kOffDeadline, call->answered(),
                           [call] { answerNothing(*call); });
}

void HelperBackend::applySetting(engine::MethodResultPtr result,
                                 const SettingRoute& route) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  // The operation reads the values when it runs, after any readiness cycle;
  // if a later call cleared a required value meanwhile, it sends nothing and
  // the call is answered as done.
  link_.routeHelperSetting(
      std::move(result),
      [weak = weakFactory_.getWeakPtr(), present = route.present,
       step = route.helper](const HelperProxy& proxy, OnceClosure done) {
        HelperBackend* self = weak.get();
        if (!self || !present(self->session_)) {
          std::move(done)();
          return;
        }
        step(self->session_, *proxy, std::move(done));
      });
}

void HelperBackend::getStunIp(engine::MethodResultPtr result, StunArguments) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  result->success();  // the helper has no STUN probe
}

void HelperBackend::repairNetwork(engine::MethodResultPtr result) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  SharedResult call = guardResult(std::move(result));
  HelperProxy proxy = link_.helperProxyForCall(call);
  if (!proxy) return;
  // Sent at once: repair does not wait for readiness.
  proxy->resetDNS([call](bool /*flag*/) { answerText(*call, kRepaired); });
  mainQueue_->postDeadline(kRepairDeadline, call->answered(),
                           [call] { answerText(*call, kNoReplyInTime); });
}

bool HelperBackend::quit(std::chrono::milliseconds wait) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  // Shared: a reply that comes after the wait gave up still finds it.
  auto answered = std::make_shared<bool>(false);
  shutdown([answered] { *answered = true; });
  const std::shared_ptr<HelperConnection> connection = link_.connection();
  if (*answered || !connection) return *answered;
  // The main thread is held here: serve the helper's bus alone, so the
  // shutdown's own time-out on the main queue never runs in between.
  return connection->serveUntil([answered] { return *answered; }, wait);
}

void HelperBackend::shutdown(OnceClosure completion) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  session_.vpnOn = false;
  link_.exitHelper(std::move(completion));
}

}  // namespace zen
