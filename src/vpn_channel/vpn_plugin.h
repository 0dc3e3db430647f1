// VPNPlugin: the host side of "com.zentrio.app/vpn". One shared instance per
// process holds the session state, chooses the back-end once, and dispatches
// every call from one method table. Main queue only, except sharedInstance().
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/one_shot_guard.h"
#include "base/sequence_checker.h"
#include "engine/plugin_registrar.h"
#include "helper_link/helper_connection.h"
#include "helper_link/version_check.h"
#include "platform/frozen_names.h"
#include "platform/platform.h"
#include "vpn_channel/backend.h"
#include "vpn_channel/guarded_result.h"
#include "vpn_channel/vpn_plugin_state.h"

namespace zen {

inline constexpr auto& kVPNChannelName = frozen::kVPNChannel;
inline constexpr char kHelperUnavailableMethod[] = "vpn_helper_unavailable";

// The helper link's timers.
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

class VPNPlugin final : public engine::Plugin,
                        public std::enable_shared_from_this<VPNPlugin> {
 public:
  // Construction reads the bundle and decides the back-end. Only the shared
  // instance is built in the host; tests build their own with fake ports.
  explicit VPNPlugin(const Platform& platform);

  // The process's instance, built on first use from Platform::current(),
  // exactly once however many threads ask; never destroyed.
  static const std::shared_ptr<VPNPlugin>& sharedInstance();

  // Creates the channel on the registrar's messenger, binds the shared
  // instance to it (replacing an earlier binding) and makes the instance the
  // channel's method-call delegate.
  static void registerWithRegistrar(engine::PluginRegistrar& registrar);
  // The same steps with a given instance.
  static void registerInstance(const std::shared_ptr<VPNPlugin>& instance,
                               engine::PluginRegistrar& registrar);

  void handleMethodCall(const engine::MethodCall& call,
                        engine::MethodResultPtr result) override;

  // The host's one call towards the interface, on the channel bound last;
  // nothing happens while no channel is bound.
  void invokeHelperUnavailable();

  // The helper link.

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
  // Sends the tunnel initialisation with `dylib` and the five device
  // fields, "" for an absent one. `reply` runs on the main queue.
  void sendTunnelInit(const HelperProxy& proxy, OnceClosure reply);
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
  // Marks the tunnel off and asks the helper to exit. `completion` runs
  // exactly once, on whichever thread brings the outcome: the reply, the
  // link's error, a failed connection step, or the 10 s time-out.
  void shutdown(OnceClosure completion);
  // Starts the version check when none has run (the access method's step).
  void startHelperVersionCheck();
  void applyVersionCheck(VersionCheckAnswer answer);

  VPNPluginState& state() {
    ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
    return state_;
  }
  // The back-end the bundle selected at construction.
  Backend& backend() { return *backend_; }
  const Platform& platform() const { return platform_; }

 private:
  std::weak_ptr<VPNPlugin> weakSelf() { return weak_from_this(); }
  void resetHelperLink();
  void failPendingCompletions(const SharedGuard& cycle,
                              const std::string& code);
  void finishHelperInit(const SharedGuard& cycle, const HelperProxy& proxy);
  void drainPendingCompletions();
  void finishReconnect(const SharedGuard& attempt, bool ok);
  void restoreTunnel(const SharedGuard& attempt, const HelperProxy& proxy);
  // On the main thread, after the background installation of a newer
  // helper.
  void finishHelperUpdate(bool installed);

  const Platform platform_;
  SequenceChecker sequence_;
  VPNPluginState state_;
  std::unique_ptr<Backend> backend_;  // after the state it reads
};

}  // namespace zen
