// VPNPlugin: the host side of "com.zentrio.app/vpn". One shared instance per
// process holds the session state, chooses the back-end once, and dispatches
// every call from one method table. Main queue only, except sharedInstance().
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/sequence_checker.h"
#include "engine/plugin_registrar.h"
#include "platform/frozen_names.h"
#include "platform/platform.h"
#include "vpn_channel/backend.h"
#include "vpn_channel/vpn_plugin_state.h"

namespace zen {

inline constexpr auto& kVPNChannelName = frozen::kVPNChannel;
inline constexpr char kHelperUnavailableMethod[] = "vpn_helper_unavailable";

class HelperBackend;

class VPNPlugin final : public engine::Plugin {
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

  // What the channel carries, for the host's own tray, which follows it
  // instead of asking the back-end itself: each call's answer, heard on the
  // main queue after the caller got it, and each call the host makes
  // towards the interface. One watcher; setting another replaces it.
  struct TrafficWatcher {
    std::function<void(const std::string& method,
                       const engine::MethodReply& answer)>
        answered;
    std::function<void(const std::string& method)> hostCalled;
  };
  void watchTraffic(TrafficWatcher watcher);

  VPNPluginState& state() {
    ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
    return state_;
  }
  // The back-end the bundle selected at construction.
  Backend& backend() { return *backend_; }
  // The same back-end when it is the helper's; null otherwise.
  HelperBackend* helperBackend() { return helperBackend_; }
  const Platform& platform() const { return platform_; }

 private:
  engine::MethodResultPtr watched(const std::string& method,
                                  engine::MethodResultPtr result);

  const Platform platform_;
  SequenceChecker sequence_;
  VPNPluginState state_;
  std::unique_ptr<Backend> backend_;  // after the state it reads
  HelperBackend* helperBackend_ = nullptr;
  // Shared with the answers on their way, which hold it weakly.
  std::shared_ptr<TrafficWatcher> watcher_;
};

}  // namespace zen
