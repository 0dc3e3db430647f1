// Backend: what the VPN channel's methods do on the back-end the bundle
// selects, chosen once when the channel is built (the helper daemon, or the
// packet-tunnel provider through the tunnel manager). Each method answers
// its result exactly once, now or later. Main queue only.
#pragma once

#include <chrono>

#include "engine/method_result.h"
#include "helper_link/helper_protocol.h"
#include "tunnel_manager/vpn_manager.h"
#include "vpn_channel/vpn_plugin_state.h"

namespace zen {

// The deadlines both back-ends keep.
inline constexpr std::chrono::seconds kAccessDeadline{5};
inline constexpr std::chrono::seconds kStatusDeadline{1};
inline constexpr std::chrono::seconds kOffDeadline{5};

// A setting method's form on each back-end. Both read the values the
// dispatcher stored; `present` says whether the call's required ones are.
struct SettingRoute {
  bool (*present)(const VPNPluginState&);
  void (*extension)(const VPNPluginState&, VPNManager&,
                    VPNManager::ErrorCompletion);
  void (*helper)(const VPNPluginState&, ZENHelperProtocol&, OnceClosure);
};

// The STUN probe's arguments, as the call gave them.
struct StunArguments {
  OptionalText server;
  OptionalText port;
  bool preferIPv6 = false;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // True for the packet-tunnel provider's back-end.
  virtual bool isExtension() const = 0;

  virtual void access(engine::MethodResultPtr result) = 0;
  // After the in-process core took the device fields.
  virtual void init(engine::MethodResultPtr result) = 0;
  virtual void getStatus(engine::MethodResultPtr result) = 0;
  virtual void on(engine::MethodResultPtr result) = 0;
  virtual void off(engine::MethodResultPtr result) = 0;
  // Only for a call whose required values are present.
  virtual void applySetting(engine::MethodResultPtr result,
                            const SettingRoute& route) = 0;
  virtual void getStunIp(engine::MethodResultPtr result,
                         StunArguments arguments) = 0;
  virtual void repairNetwork(engine::MethodResultPtr result) = 0;
  // The quit path: blocks the calling (main) thread for at most `wait`; true
  // when the back-end ended its part in time.
  virtual bool quit(std::chrono::milliseconds wait) = 0;
};

}  // namespace zen
