#include "vpn_channel/helper_link.h"

#include <utility>

#include "helper_link/install_helper.h"
#include "platform/background_queue.h"
#include "platform/bundle.h"
#include "platform/file_manager.h"
#include "platform/main_queue.h"
#include "platform/user_notifications.h"
#include "vpn_channel/helper_calls.h"

namespace zen {

HelperLink::HelperLink(const Platform& platform, const VPNPluginState& session,
                       std::function<void()> tellInterface)
    : platform_(platform),
      session_(session),
      tellInterface_(std::move(tellInterface)),
      service_(ZENXPC::fromBundle(*platform.bundle)) {}

HelperLink::State HelperLink::state() const {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  return state_;
}

bool HelperLink::reconnecting() const {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  return reconnect_ != nullptr;
}

const std::shared_ptr<HelperConnection>& HelperLink::connection() const {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  return connection_;
}

std::optional<bool> HelperLink::hasUpdate() const {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  return hasUpdate_;
}

bool HelperLink::ensureHelperConnection(GuardedResult* result) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (connection_) return true;
  becomeNotReady();
  if (!helperInstalled(*platform_.fileManager)) {
    if (std::optional<HelperLinkError> error = installHelper(platform_)) {
      if (result) reportConnectionError(error->description(), *result);
      return false;
    }
  }
  connection_ = service_.makeConnection(
      platform_, bindWeak(weakPtr(), &HelperLink::reconnectHelper),
      bindWeak(weakPtr(), &HelperLink::resetHelperLink));
  state_ = State::connected;
  return true;
}

void HelperLink::resetHelperLink() {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  // Moving the pointer out first empties the member, so becomeNotReady arrives at State::none and
  // a repeated call finds nothing left to invalidate.
  if (std::shared_ptr<HelperConnection> connection = std::move(connection_)) {
    connection->invalidate();
  }
  becomeNotReady();
}

void HelperLink::becomeNotReady() {
  // The state is derived from the connection: a ready link that still has one falls back to
  // connected, a link without one to none.
  state_ = connection_ ? State::connected : State::none;
  pendingCompletions_.clear();
}

HelperProxy HelperLink::helperProxy(
    HelperConnection::ErrorHandler errorHandler) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (!connection_) return nullptr;
  return connection_->remoteObjectProxy(std::move(errorHandler));
}

HelperProxy HelperLink::helperProxyForCall(
    const SharedResult& call,
    std::optional<engine::EncodableValue> failureAnswer) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  // Captures by value, because the proxy's error handler can run this long after the method has
  // returned.
  auto fail = [call, failureAnswer](const std::string& message) {
    if (failureAnswer) {
      call->claim([&](engine::MethodResult& r) { r.success(*failureAnswer); });
    } else {
      reportConnectionError(message, *call);
    }
  };
  // Without a fixed answer, an installation failure is reported through
  // the call itself.
  if (!ensureHelperConnection(failureAnswer ? nullptr : call.get())) {
    // With a fixed answer the connection step was given no result to report to, so the call is
    // answered here and the message goes unused. Without one, that step has already reported the
    // installation error.
    if (failureAnswer) fail("");
    return nullptr;
  }
  HelperProxy proxy = helperProxy(
      [fail](const PlatformError& e) { fail(e.localizedDescription); });
  if (!proxy) fail(kNoProxyMessage);
  return proxy;
}

void HelperLink::sendTunnelInit(const HelperProxy& proxy, OnceClosure reply) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  const VPNPluginState& s = session_;
  proxy->tunnelInit(s.dylib, s.deviceApp.value_or(""),
                    s.deviceName.value_or(""), s.deviceBrand.value_or(""),
                    s.deviceModel.value_or(""), s.deviceOsVersion.value_or(""),
                    std::move(reply));
}

void HelperLink::markReady() {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  // A running cycle keeps its waiters until it ends. Without a connection
  // there is nothing to be ready: the next call connects afresh.
  if (connection_) state_ = State::ready;
}

void HelperLink::waitForHelper(const HelperProxy& proxy, OnceClosure ready,
                               OnceCallback<void(std::string)> failure) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (state_ == State::ready) {
    std::move(ready)();
    return;
  }
  // Queued before the state is looked at, so the caller that starts a cycle is released the same
  // way as those that join it. Of three calls made on a cold link, the first starts the cycle and
  // the other two only wait.
  pendingCompletions_.push_back({std::move(ready), std::move(failure)});
  if (state_ == State::initializing) return;
  state_ = State::initializing;
  SharedGuard cycle = makeGuard();
  const WeakPtr<HelperLink> weak = weakPtr();
  // Posted before the first request, so a helper that never replies still ends the wait after 12
  // s. The same guard covers access and tunnelInit together, not each of them.
  platform_.mainQueue->postDeadline(
      kReadinessTimeout, cycle,
      bindWeak(weak, &HelperLink::failPendingCompletions, cycle,
               std::string(kReadinessTimedOut)));
  proxy->access(session_.dylib, [weak, cycle, proxy](bool granted, std::string,
                                                     std::string) {
    HelperLink* self = weak.get();
    if (!self) return;  // the link is gone: nobody is left to answer
    if (!granted) {
      self->failPendingCompletions(cycle, kAccessRefused);
      return;
    }
    self->sendTunnelInit(
        proxy, bindWeak(weak, &HelperLink::finishHelperInit, cycle, proxy));
  });
}

void HelperLink::failPendingCompletions(const SharedGuard& cycle,
                                        const std::string& code) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (!cycle->trySet()) return;
  // Leaving initializing lets the next waitForHelper start a fresh cycle. Any other state was set
  // by someone else in the meantime, such as markReady, and is kept.
  if (state_ == State::initializing) state_ = State::connected;
  // The queue is emptied before any callback runs, since a callback may call waitForHelper and
  // append to the vector being walked.
  std::vector<PendingCompletion> entries =
      std::exchange(pendingCompletions_, {});
  for (PendingCompletion& entry : entries) std::move(entry.failure)(code);
}

void HelperLink::finishHelperInit(const SharedGuard& cycle,
                                  const HelperProxy& proxy) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (!cycle->trySet()) return;
  // The connection may have been dropped by finishHelperUpdate while this cycle ran; the state
  // then stays none, but the waiters are still released below. Once ready is set, new calls go
  // straight on, while those already queued wait for the push.
  if (connection_) state_ = State::ready;

  // Each sent operation counts as outstanding until its reply; the last
  // reply, or the deadline, releases the waiters once.
  struct Push {
    SharedGuard drain = makeGuard();
    int outstanding = 0;
  };
  auto push = std::make_shared<Push>();
  auto drain = [weak = weakPtr(), push] {
    if (!push->drain->trySet()) return;
    if (HelperLink* self = weak.get()) self->drainPendingCompletions();
  };
  // Counts at the moment of sending. Replies never arrive inside the call that caused them, so the
  // count cannot touch zero between two sends. A complete session sends five operations and the
  // fifth reply drains the queue.
  auto sent = [&]() -> OnceClosure {
    ++push->outstanding;
    return [push, drain] {
      if (--push->outstanding == 0) drain();
    };
  };

  const VPNPluginState& s = session_;
  // A token is sent only with all its companions; a partly filled session skips the operation and
  // adds nothing to the count.
  if (s.app && s.uid && s.token && s.device && s.version) {
    proxy->setToken(s.dylib, *s.app, *s.uid, *s.token, *s.device, *s.version,
                    sent());
  }
  if (s.ip && s.port && s.hive) {
    proxy->setHive(
        s.dylib, *s.ip, *s.port, *s.hive, s.dnsProtocol.value_or("tls"),
        s.uploadSpeedLimit.value_or("6400"), s.downloadSpeedLimit.value_or("0"),
        s.ipv6Enable.value_or("off"), sent());
  }
  // Sent unconditionally, so at least one reply is expected. With an empty session and no
  // operation sent, the waiters would be held until the deadline.
  proxy->setForce(s.dylib, s.state.value_or("on"), sent());
  if (s.rules) proxy->setRule(s.dylib, *s.rules, sent());
  if (s.cidrRules) proxy->setCidrRule(s.dylib, *s.cidrRules, sent());

  // This limit starts after the readiness one: an initialisation answered at 11 s can keep the
  // waiters until 21 s.
  platform_.mainQueue->postDeadline(kSettingsPushTimeout, push->drain, drain);
}

void HelperLink::drainPendingCompletions() {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  std::vector<PendingCompletion> entries =
      std::exchange(pendingCompletions_, {});
  for (PendingCompletion& entry : entries) std::move(entry.ready)();
}

void HelperLink::routeHelperSetting(engine::MethodResultPtr result,
                                    HelperOperation helperOperation) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  SharedResult call = guardResult(std::move(result));
  auto done = [call] { answerNothing(*call); };
  HelperProxy proxy = helperProxyForCall(call);
  if (!proxy) return;
  waitForHelper(
      proxy,
      [call, proxy, op = std::move(helperOperation), done]() mutable {
        // The deadline below may have answered the call while it was queued, for instance at 15 s
        // with the push still running. The operation is then not sent.
        if (call->claimed()) return;
        std::move(op)(proxy, done);
      },
      [done](std::string) { done(); });
  // Read after waitForHelper, which may have moved the state to initializing. The longer limit, 15
  // s, outlasts the 12 s readiness timeout, so a readiness failure can answer first.
  platform_.mainQueue->postDeadline(
      state_ == State::ready ? kSettingReadyDeadline : kSettingNotReadyDeadline,
      call->answered(), done);
}

void HelperLink::reconnectHelper() {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  // Further interruptions are absorbed by the attempt already running.
  if (reconnect_) return;
  SharedGuard attempt = reconnect_ = makeGuard();
  // Ready has to be given up first, or waitForHelper would run restoreTunnel at once, before the
  // session was sent again. Waiters dropped here are not told, so their callers depend on
  // deadlines of their own, as routeHelperSetting does.
  becomeNotReady();

  if (!ensureHelperConnection(nullptr)) {
    finishReconnect(attempt, false);
    return;
  }
  const WeakPtr<HelperLink> weak = weakPtr();
  auto giveUp = bindWeak(weak, &HelperLink::finishReconnect, attempt, false);
  HelperProxy proxy = helperProxy([giveUp](const PlatformError&) { giveUp(); });
  if (!proxy) {
    finishReconnect(attempt, false);
    return;
  }
  // 30 s leaves room for a whole cycle, at most 12 s of readiness and 10 s of push.
  platform_.mainQueue->postDeadline(kReconnectTimeout, attempt, giveUp);
  waitForHelper(proxy,
                bindWeak(weak, &HelperLink::restoreTunnel, attempt, proxy),
                [giveUp](std::string) { giveUp(); });
}

void HelperLink::finishReconnect(const SharedGuard& attempt, bool ok) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (!attempt->trySet()) return;
  // Runs before the attempt is cleared, so reconnecting() is still true inside the interface
  // callback.
  if (!ok && session_.vpnOn) notifyHelperUnavailable();
  if (attempt == reconnect_) reconnect_.reset();
}

void HelperLink::restoreTunnel(const SharedGuard& attempt,
                               const HelperProxy& proxy) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  // Setting the guard here turns a later deadline or link error into a no-op. The attempt ends
  // once tunnelOn is sent; its reply is ignored.
  if (!attempt->trySet()) return;
  // Read now and not at the interruption, so a tunnel switched off in between is not started
  // again.
  if (session_.vpnOn) {
    proxy->tunnelOn(session_.dylib, session_.tlsMode.value_or("31"),
                    session_.dnsMode.value_or(""), session_.useProxy, [] {});
  }
  if (attempt == reconnect_) reconnect_.reset();
}

void HelperLink::notifyHelperUnavailable() {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  const Bundle& bundle = *platform_.bundle;
  platform_.notifications->add(
      kHelperUnavailableNotice,
      bundle.localizedString(kHelperUnavailableTitleKey, ""),
      bundle.localizedString(kHelperUnavailableBodyKey, ""));
  // Calling an empty std::function would throw.
  if (tellInterface_) tellInterface_();
}

void HelperLink::exitHelper(OnceClosure completion) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  // Whichever of the reply, the error handler and the time-out comes first.
  struct Pending {
    SharedGuard guard = makeGuard();
    OnceClosure completion;
    void finish() {
      if (guard->trySet()) std::move(completion)();
    }
  };
  auto pending = std::make_shared<Pending>();
  pending->completion = std::move(completion);
  // Quitting never installs: a missing helper runs no tunnel to end, and an
  // administrator's prompt would hold the quit for as long as it stays up.
  if (!connection_ && !helperInstalled(*platform_.fileManager)) {
    pending->finish();
    return;
  }
  if (!ensureHelperConnection(nullptr)) {
    pending->finish();
    return;
  }
  HelperProxy proxy =
      helperProxy([pending](const PlatformError&) { pending->finish(); });
  if (!proxy) {
    pending->finish();
    return;
  }
  // While quitting the main queue stands still: the quit path serves the
  // helper's bus alone, and this reply finishes it.
  proxy->exitHelper([pending] { pending->finish(); });
  platform_.mainQueue->postDeadline(kShutdownTimeout, pending->guard,
                                    [pending] { pending->finish(); });
}

void HelperLink::startHelperVersionCheck() {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  // Either value blocks a new check; only an unset one lets it start. No answer or a failed
  // installation unsets it, so a later call tries again.
  if (hasUpdate_) return;
  // Set before anything is sent, so a second access call starts no check.
  hasUpdate_ = false;
  checkHelperVersion(platform_, connection_, service_,
                     bindWeak(weakPtr(), &HelperLink::applyVersionCheck));
}

void HelperLink::applyVersionCheck(VersionCheckAnswer answer) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  switch (answer) {
    case VersionCheckAnswer::outdated:
      hasUpdate_ = true;
      // The installation may wait for the user, so it runs on the
      // background queue, holding the ports but not the link: the link is
      // only ever used, and ended, on the main thread.
      platform_.backgroundQueue->post([platform = platform_, weak = weakPtr()] {
        // installHelper returns an error, so an empty result means success.
        const bool installed = !installHelper(platform).has_value();
        platform.mainQueue->post(
            bindWeak(weak, &HelperLink::finishHelperUpdate, installed));
      });
      break;
    case VersionCheckAnswer::current:
      hasUpdate_ = false;
      break;
    case VersionCheckAnswer::noAnswer:
      hasUpdate_.reset();
      break;
  }
}

void HelperLink::finishHelperUpdate(bool installed) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (!installed) {
    hasUpdate_.reset();
    return;
  }
  // Dropped, not invalidated: its invalidation would reset the new link.
  // Its waiters stay: a reconnection already running (the old helper's end
  // seen as an interruption) still needs its cycle to finish it.
  connection_.reset();
  // Set directly because becomeNotReady would drop the waiters. With the connection gone,
  // reconnectHelper builds a new one, unless an attempt is already running, in which case it
  // returns at once.
  state_ = State::none;
  reconnectHelper();
}

}  // namespace zen
