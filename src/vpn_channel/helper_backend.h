// HelperBackend: the VPN channel on the privileged helper daemon, through
// its helper link (connection, readiness, reconnection). Owned by the VPN
// channel; main queue only, except quit(), which blocks it.
#pragma once

#include <functional>

#include "base/sequence_checker.h"
#include "base/weak_ptr.h"
#include "platform/platform.h"
#include "vpn_channel/backend.h"
#include "vpn_channel/helper_link.h"

namespace zen {

class HelperBackend final : public Backend {
 public:
  // `session` is the channel's record, which outlives this back-end;
  // `tellInterface` tells the interface that the tunnel lost its helper.
  HelperBackend(const Platform& platform, VPNPluginState& session,
                std::function<void()> tellInterface);

  bool isExtension() const override { return false; }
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

  // Marks the tunnel off and asks the helper to exit; `completion` runs
  // exactly once (see HelperLink::exitHelper).
  void shutdown(OnceClosure completion);

  HelperLink& link() { return link_; }

 private:
  MainQueue* const mainQueue_;
  VPNPluginState& session_;
  // The "off"s sent to the helper so far: a start whose reply comes after
  // a later one leaves the tunnel off.
  uint64_t offsSent_ = 0;
  HelperLink link_;
  SequenceChecker sequence_;
  WeakPtrFactory<HelperBackend> weakFactory_{this};  // last
};

}  // namespace zen
