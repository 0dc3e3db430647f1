// ExtensionBackend: the VPN channel on the packet-tunnel provider, through
// the tunnel manager, which keeps its own copies of the settings. Owned by
// the VPN channel; main queue only.
#pragma once

#include <memory>

#include "base/sequence_checker.h"
#include "platform/main_queue.h"
#include "vpn_channel/backend.h"

namespace zen {

class ExtensionBackend final : public Backend {
 public:
  // `state` is the channel's, which outlives this back-end.
  ExtensionBackend(const VPNPluginState& state, MainQueue* mainQueue);

  bool isExtension() const override { return true; }
  void access(engine::MethodResultPtr result) override;
  void init(engine::MethodResultPtr result) override;
  void getStatus(engine::MethodResultPtr result) override;
  void on(engine::MethodResultPtr result) override;
  void off(engine::MethodResultPtr result) override;
  void applySetting(engine::MethodResultPtr result,
                    const SettingRoute& route) override;
  void getStunIp(engine::MethodResultPtr result,
                 StunArguments arguments) override;
  void repairNetwork(engine::MethodResultPtr result) override;
  bool quit(std::chrono::milliseconds wait) override;

 private:
  const VPNPluginState& state_;
  MainQueue* const mainQueue_;
  SequenceChecker sequence_;
};

}  // namespace zen
