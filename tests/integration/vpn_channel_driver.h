// VpnChannelDriver: the interface's side of the VPN channel in end-to-end
// tests of the extension back-end: a call and its answer, the status, the
// session's settings, and what the provider runs with by its own account.
// Test thread only.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "engine/engine_messenger.h"
#include "engine/method_call.h"
#include "platform/platform.h"
#include "platform/vpn_connection.h"
#include "tests/integration/test_main_context.h"

namespace zen::testing {

class VpnChannelDriver {
 public:
  // `platform` names the tunnel ports the host was built on.
  VpnChannelDriver(TestMainContext& main, engine::EngineMessenger& messenger,
                   const Platform& platform)
      : main_(main), messenger_(messenger), platform_(platform) {}

  std::optional<engine::MethodReply> call(
      const std::string& method, engine::EncodableValue arguments = {});
  // Whether "get_status" turns `up` within `limitMs`.
  bool statusBecomes(bool up, int limitMs = 20000);
  // The settings "on" needs: the hive at `ip`, a token and the routing.
  // Fails the test when one is not taken.
  void handOverSettings(const std::string& ip, const std::string& token);
  // The first configuration's connection, as the tunnel manager finds it.
  std::shared_ptr<VPNConnection> connection();
  // "get_stun_ip"'s answer for the STUN server at `server`:`port`, or none
  // (the test fails) when it is not a map with an address.
  std::optional<engine::EncodableMap> stunReply(const std::string& server,
                                                const std::string& port);
  // What the provider runs with ("settings"), or null.
  nlohmann::json providerSettings();

 private:
  TestMainContext& main_;
  engine::EngineMessenger& messenger_;
  const Platform& platform_;
};

}  // namespace zen::testing
