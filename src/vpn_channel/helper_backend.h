// HelperBackend: the VPN channel on the privileged helper daemon, through
// the channel's helper link (connection, readiness, reconnection). Owned by
// the VPN channel; main queue only, except quit(), which blocks it.
#pragma once

#include "vpn_channel/backend.h"

namespace zen {

class VPNPlugin;

class HelperBackend final : public Backend {
 public:
  // `plugin` owns this back-end and its helper link.
  explicit HelperBackend(VPNPlugin& plugin);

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

 private:
  VPNPlugin& plugin_;
};

}  // namespace zen
