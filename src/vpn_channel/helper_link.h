// HelperLink: the VPN channel's link to the helper daemon. It holds the
// connection and the helper's readiness as one explicit state, runs the
// readiness cycle and the reconnection, and checks the helper's version.
// Owned by the helper back-end; main queue only. The connection delivers
// replies and handlers on the main queue too, never inside the call that
// caused them, so the link handles them where they arrive.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/once_callback.h"
#include "base/one_shot_guard.h"
#include "base/sequence_checker.h"
#include "base/weak_ptr.h"
#include "engine/encodable_value.h"
#include "helper_link/helper_connection.h"
#include "helper_link/version_check.h"
#include "helper_link/zen_xpc.h"
#include "platform/frozen_names.h"
#include "platform/platform.h"
#include "vpn_channel/guarded_result.h"
#include "vpn_channel/vpn_plugin_state.h"

namespace zen {

// The link's timers.
inline constexpr std::chrono::seconds kReadinessTimeout{12};
inline constexpr std::chrono::seconds kSettingsPushTimeout{10};
inline constexpr std::chrono::seconds kSettingReadyDeadline{5};
inline constexpr std::chrono::seconds kSettingNotReadyDeadline{15};
inline constexpr std::chrono::seconds kReconnectTimeout{30};
inline constexpr std::chrono::seconds kShutdownTimeout{10};

// Readiness failure codes handed to failure completions.
inline constexpr char kReadinessTimedOut[] = "1000";
inline constexpr char kAccessRefused[] = "2000";

inline constexpr auto& kNoProxyMessage = frozen::kNoProxyMessage;
inline constexpr char kHelperUnavailableNotice[] = "vpn_helper_unavailable";
inline constexpr char kHelperUnavailableTitleKey[] =
    "vpn_helper_unavailable_title";
inline constexpr char kHelperUnavailableBodyKey[] =
    "vpn_helper_unavailable_body";

using HelperProxy = std::shared_ptr<ZENHelperProtocol>;
// A setting's operation on the helper; it runs `done` when applied.
using HelperOperation =
    OnceCallback<void(const HelperProxy& proxy, OnceClosure done)>;

class HelperLink {
 public:
  enum class State {
    none,          // no connection
    connected,     // a connection; the helper is not known to be ready
    initializing,  // a readiness cycle runs: access, init, then the push
    ready,         // the helper holds the session; calls go straight on
  };

  // `session` is the channel's record, read whenever values are sent; it
  // outlives the link. `tellInterface` tells the interface that the running
  // tunnel lost its helper.
  HelperLink(const Platform& platform, const VPNPluginState& session,
             std::function<void()> tellInterface);
  HelperLink(const HelperLink&) = delete;
  HelperLink& operator=(const HelperLink&) = delete;

  State state() const;
  // True from an interruption until the tunnel is restored or given up.
  bool reconnecting() const;
  const std::shared_ptr<HelperConnection>& connection() const;
  // The version check's outcome: unset before it and after a failed one.
  std::optional<bool> hasUpdate() const;
  // The helper build this application carries.
  const ZENXPC& service() const { return service_; }
  WeakPtr<HelperLink> weakPtr() const { return weakFactory_.getWeakPtr(); }

  // Makes the connection to the helper when there is none, installing the
  // helper first when it is missing. On an installation failure answers
  // `result` (when given) with "xpc_connection_error" and returns false.
  bool ensureHelperConnection(GuardedResult* result);
  // The current connection's proxy; none without a connection or proxy.
  // `errorHandler` runs on the main queue.
  HelperProxy helperProxy(HelperConnection::ErrorHandler errorHandler);
  // The step that opens every call sent to the helper at once: the
  // connection, then the proxy. On a failure the call is answered and none is
  // returned: with `failureAnswer` for every failure when one is given,
  // otherwise with "xpc_connection_error" and the failure's description
  // (the installation error, "Failed to get XPC proxy", or the link error,
  // which arrives later through the proxy's error handler).
  HelperProxy helperProxyForCall(
      const SharedResult& call,
      std::optional<engine::EncodableValue> failureAnswer = std::nullopt);
  // Sends the tunnel initialisation with the core's path and the five device
  // fields, "" for an absent one. `reply` runs on the main queue.
  void sendTunnelInit(const HelperProxy& proxy, OnceClosure reply);
  // The helper took an initialisation outside a readiness cycle.
  void markReady();
  // Runs `ready` once the helper is ready, or `failure` with "1000" or
  // "2000"; starts a readiness cycle when none runs.
  void waitForHelper(const HelperProxy& proxy, OnceClosure ready,
                     OnceCallback<void(std::string code)> failure);
  // The helper's path of the setting methods: answers the call with nothing
  // once, when applied, when the link fails, or at the deadline.
  void routeHelperSetting(engine::MethodResultPtr result,
                          HelperOperation helperOperation);
  // Rebuilds the link after an interruption or an update.
  void reconnectHelper();
  // Warns the user and the interface that the running tunnel lost its helper.
  void notifyHelperUnavailable();
  // Asks the helper to exit. `completion` runs exactly once: at the reply,
  // the link's error, a failed connection step, or the 10 s time-out. Never
  // installs the helper.
  void exitHelper(OnceClosure completion);
  // Starts the version check when none has run (the access method's step).
  void startHelperVersionCheck();
  void applyVersionCheck(VersionCheckAnswer answer);

 private:
  // An operation waiting for the helper to become ready, and what to run
  // instead when readiness fails (it receives the answer code).
  struct PendingCompletion {
    OnceClosure ready;
    OnceCallback<void(std::string code)> failure;
  };

  // Invalidates and drops the connection, and with it the readiness.
  void resetHelperLink();
  // Not ready (none without a connection); the waiters are dropped uncalled.
  void becomeNotReady();
  void failPendingCompletions(const SharedGuard& cycle,
                              const std::string& code);
  void finishHelperInit(const SharedGuard& cycle, const HelperProxy& proxy);
  void drainPendingCompletions();
  void finishReconnect(const SharedGuard& attempt, bool ok);
  void restoreTunnel(const SharedGuard& attempt, const HelperProxy& proxy);
  // After the background installation of a newer helper.
  void finishHelperUpdate(bool installed);

  const Platform platform_;
  const VPNPluginState& session_;
  const std::function<void()> tellInterface_;
  const ZENXPC service_;
  SequenceChecker sequence_;

  State state_ = State::none;
  std::shared_ptr<HelperConnection> connection_;
  // Who waits for readiness. The queue is the link's, not a cycle's: a
  // cycle's deadline that fires after a reset, if that cycle never ended,
  // fails whatever the queue holds then.
  std::vector<PendingCompletion> pendingCompletions_;
  // The running reconnection attempt; null when none.
  SharedGuard reconnect_;
  std::optional<bool> hasUpdate_;

  WeakPtrFactory<HelperLink> weakFactory_{this};  // last: invalidated first
};

}  // namespace zen
