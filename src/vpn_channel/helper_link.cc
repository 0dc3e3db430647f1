// The VPN channel's link to the helper daemon: connection on demand,
// readiness cycle, setting routing, reconnection and version update. Main
// queue only; the connection delivers replies and handlers there too, never
// inside the call that caused them, so they are handled where they arrive.
#include <utility>

#include "helper_link/install_helper.h"
#include "platform/background_queue.h"
#include "platform/bundle.h"
#include "platform/file_manager.h"
#include "platform/main_queue.h"
#include "platform/user_notifications.h"
#include "vpn_channel/vpn_plugin.h"

namespace zen {

bool VPNPlugin::ensureHelperConnection(GuardedResult* result) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (state_.xpcConnection) return true;
  state_.helperReady = false;
  state_.helperInitializing = false;
  state_.pendingCompletions.clear();
  if (!platform_.fileManager->fileExistsAtPath(kHelperInstalledPath)) {
    if (std::optional<HelperLinkError> error = installHelper(platform_)) {
      if (result) reportConnectionError(error->description(), *result);
      return false;
    }
  }
  std::weak_ptr<VPNPlugin> weak = weakSelf();
  state_.xpcConnection = state_.xpcService.makeConnection(
      platform_,
      [weak] {
        if (auto self = weak.lock()) self->reconnectHelper();
      },
      [weak] {
        if (auto self = weak.lock()) self->resetHelperLink();
      });
  return true;
}

void VPNPlugin::resetHelperLink() {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (std::shared_ptr<HelperConnection> connection =
          std::move(state_.xpcConnection)) {
    connection->invalidate();
  }
  state_.helperReady = false;
  state_.helperInitializing = false;
  state_.pendingCompletions.clear();
}

HelperProxy VPNPlugin::helperProxy(
    HelperConnection::ErrorHandler errorHandler) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (!state_.xpcConnection) return nullptr;
  return state_.xpcConnection->remoteObjectProxy(std::move(errorHandler));
}

HelperProxy VPNPlugin::helperProxyForCall(
    const SharedResult& call,
    std::optional<engine::EncodableValue> failureAnswer) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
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
    if (failureAnswer) fail("");
    return nullptr;
  }
  HelperProxy proxy = helperProxy(
      [fail](const PlatformError& e) { fail(e.localizedDescription); });
  if (!proxy) fail(kNoProxyMessage);
  return proxy;
}

void VPNPlugin::sendTunnelInit(const HelperProxy& proxy, OnceClosure reply) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  const VPNPluginState& s = state_;
  proxy->tunnelInit(s.dylib, s.deviceApp.value_or(""),
                    s.deviceName.value_or(""), s.deviceBrand.value_or(""),
                    s.deviceModel.value_or(""), s.deviceOsVersion.value_or(""),
                    std::move(reply));
}

void VPNPlugin::waitForHelper(const HelperProxy& proxy, OnceClosure ready,
                              OnceCallback<void(std::string)> failure) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (state_.helperReady) {
    std::move(ready)();
    return;
  }
  state_.pendingCompletions.push_back({std::move(ready), std::move(failure)});
  if (state_.helperInitializing) return;
  state_.helperInitializing = true;
  SharedGuard cycle = makeGuard();
  std::weak_ptr<VPNPlugin> weak = weakSelf();
  platform_.mainQueue->postAfter(kReadinessTimeout, [weak, cycle] {
    if (auto self = weak.lock()) {
      self->failPendingCompletions(cycle, kReadinessTimedOut);
    }
  });
  proxy->access(state_.dylib,
                [weak, cycle, proxy](bool granted, std::string, std::string) {
                  auto self = weak.lock();
                  if (!self)
                    return;  // the plug-in is gone: nobody is left to answer
                  if (!granted) {
                    self->failPendingCompletions(cycle, kAccessRefused);
                    return;
                  }
                  self->sendTunnelInit(proxy, [weak, cycle, proxy] {
                    if (auto self = weak.lock())
                      self->finishHelperInit(cycle, proxy);
                  });
                });
}

void VPNPlugin::failPendingCompletions(const SharedGuard& cycle,
                                       const std::string& code) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (!cycle->trySet()) return;
  state_.helperInitializing = false;
  std::vector<PendingCompletion> entries =
      std::exchange(state_.pendingCompletions, {});
  for (PendingCompletion& entry : entries) std::move(entry.failure)(code);
}

void VPNPlugin::finishHelperInit(const SharedGuard& cycle,
                                 const HelperProxy& proxy) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (!cycle->trySet()) return;
  state_.helperReady = true;
  state_.helperInitializing = false;

  // Each sent operation counts as outstanding until its reply; the last
  // reply, or the deadline, releases the queue once.
  struct Push {
    OneShotGuard drain;
    int outstanding = 0;
  };
  auto push = std::make_shared<Push>();
  std::weak_ptr<VPNPlugin> weak = weakSelf();
  MainQueue* mainQueue = platform_.mainQueue;
  auto drain = [weak, push] {
    if (!push->drain.trySet()) return;
    if (auto self = weak.lock()) self->drainPendingCompletions();
  };
  auto sent = [&]() -> OnceClosure {
    ++push->outstanding;
    return [push, drain] {
      if (--push->outstanding == 0) drain();
    };
  };

  const VPNPluginState& s = state_;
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
  proxy->setForce(s.dylib, s.state.value_or("on"), sent());
  if (s.rules) proxy->setRule(s.dylib, *s.rules, sent());
  if (s.cidrRules) proxy->setCidrRule(s.dylib, *s.cidrRules, sent());

  mainQueue->postAfter(kSettingsPushTimeout, drain);
}

void VPNPlugin::drainPendingCompletions() {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  std::vector<PendingCompletion> entries =
      std::exchange(state_.pendingCompletions, {});
  for (PendingCompletion& entry : entries) std::move(entry.ready)();
}

void VPNPlugin::routeHelperSetting(engine::MethodResultPtr result,
                                   HelperOperation helperOperation) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  SharedResult call = guardResult(std::move(result));
  MainQueue* mainQueue = platform_.mainQueue;
  auto answerNothing = [call] {
    call->claim([](engine::MethodResult& r) { r.success(); });
  };
  if (!ensureHelperConnection(call.get())) return;
  HelperProxy proxy = helperProxy([call](const PlatformError& error) {
    reportConnectionError(error.localizedDescription, *call);
  });
  if (!proxy) {
    reportConnectionError(kNoProxyMessage, *call);
    return;
  }
  waitForHelper(
      proxy,
      [call, proxy, op = std::move(helperOperation), answerNothing]() mutable {
        if (call->claimed()) return;
        std::move(op)(proxy, answerNothing);
      },
      [answerNothing](std::string) { answerNothing(); });
  mainQueue->postAfter(
      state_.helperReady ? kSettingReadyDeadline : kSettingNotReadyDeadline,
      answerNothing);
}

void VPNPlugin::reconnectHelper() {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (state_.reconnectInProgress) return;
  state_.reconnectInProgress = true;
  SharedGuard attempt = makeGuard();
  state_.helperReady = false;
  state_.helperInitializing = false;
  state_.pendingCompletions.clear();

  if (!ensureHelperConnection(nullptr) || !state_.xpcConnection) {
    finishReconnect(attempt, false);
    return;
  }
  std::weak_ptr<VPNPlugin> weak = weakSelf();
  HelperProxy proxy = helperProxy([weak, attempt](const PlatformError&) {
    if (auto self = weak.lock()) self->finishReconnect(attempt, false);
  });
  if (!proxy) {
    finishReconnect(attempt, false);
    return;
  }
  platform_.mainQueue->postAfter(kReconnectTimeout, [weak, attempt] {
    if (auto self = weak.lock()) self->finishReconnect(attempt, false);
  });
  waitForHelper(
      proxy,
      [weak, attempt, proxy] {
        if (auto self = weak.lock()) self->restoreTunnel(attempt, proxy);
      },
      [weak, attempt](std::string) {
        if (auto self = weak.lock()) self->finishReconnect(attempt, false);
      });
}

void VPNPlugin::finishReconnect(const SharedGuard& attempt, bool ok) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (!attempt->trySet()) return;
  if (!ok && state_.vpnOn) notifyHelperUnavailable();
  state_.reconnectInProgress = false;
}

void VPNPlugin::restoreTunnel(const SharedGuard& attempt,
                              const HelperProxy& proxy) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (!attempt->trySet()) return;
  if (state_.vpnOn) {
    proxy->tunnelOn(state_.dylib, state_.tlsMode.value_or("31"),
                    state_.dnsMode.value_or(""), state_.useProxy, [] {});
  }
  state_.reconnectInProgress = false;
}

void VPNPlugin::notifyHelperUnavailable() {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  const Bundle& bundle = *platform_.bundle;
  platform_.notifications->add(
      kHelperUnavailableNotice,
      bundle.localizedString(kHelperUnavailableTitleKey, ""),
      bundle.localizedString(kHelperUnavailableBodyKey, ""));
  invokeHelperUnavailable();
}

void VPNPlugin::shutdown(OnceClosure completion) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  state_.vpnOn = false;
  // Whichever of the reply, the error handler and the time-out comes first.
  struct Pending {
    OneShotGuard guard;
    OnceClosure completion;
    void finish() {
      if (guard.trySet()) std::move(completion)();
    }
  };
  auto pending = std::make_shared<Pending>();
  pending->completion = std::move(completion);
  // Quitting never installs: a missing helper runs no tunnel to end, and an
  // administrator's prompt would hold the quit for as long as it stays up.
  if (!state_.xpcConnection &&
      !platform_.fileManager->fileExistsAtPath(kHelperInstalledPath)) {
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
  platform_.mainQueue->postAfter(kShutdownTimeout,
                                 [pending] { pending->finish(); });
}

void VPNPlugin::startHelperVersionCheck() {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (state_.hasUpdate) return;
  // Set before anything is sent, so a second access call starts no check.
  state_.hasUpdate = false;
  std::weak_ptr<VPNPlugin> weak = weakSelf();
  checkHelperVersion(platform_, state_.xpcConnection, state_.xpcService,
                     [weak](VersionCheckAnswer answer) {
                       if (auto self = weak.lock()) {
                         self->applyVersionCheck(answer);
                       }
                     });
}

void VPNPlugin::applyVersionCheck(VersionCheckAnswer answer) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  switch (answer) {
    case VersionCheckAnswer::outdated:
      state_.hasUpdate = true;
      // The installation may wait for the user, so it runs on the
      // background queue, holding the ports but not the plug-in: the
      // plug-in is only ever held, and so ended, on the main thread.
      platform_.backgroundQueue->post(
          [platform = platform_, weak = weakSelf()] {
            const bool installed = !installHelper(platform).has_value();
            platform.mainQueue->post([weak, installed] {
              if (auto self = weak.lock()) self->finishHelperUpdate(installed);
            });
          });
      break;
    case VersionCheckAnswer::current:
      state_.hasUpdate = false;
      break;
    case VersionCheckAnswer::noAnswer:
      state_.hasUpdate.reset();
      break;
  }
}

void VPNPlugin::finishHelperUpdate(bool installed) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (!installed) {
    state_.hasUpdate.reset();
    return;
  }
  // Dropped, not invalidated: its invalidation would reset the new link.
  state_.xpcConnection.reset();
  reconnectHelper();
}

}  // namespace zen
