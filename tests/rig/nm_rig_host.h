// RigHost: the host's VPN channel on NetworkManager, wired as the window's
// process wires it, for the NetworkManager rig's tests; and what they share
// (the application's name, the base connection's gateway, the session's
// token). Test thread only.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "engine/engine_messenger.h"
#include "engine/method_call.h"
#include "linux/dl_library_loader.h"
#include "linux/linux_bundle.h"
#include "linux/nm_tunnel_service.h"
#include "linux/posix_file_manager.h"
#include "testing/fake_platform.h"
#include "tests/integration/test_main_context.h"
#include "tests/integration/vpn_channel_driver.h"
#include "vpn_channel/vpn_plugin.h"

namespace zen::rig {

inline constexpr char kApp[] = "com.zentrio.app";
// The base connection's gateway: a reachable external gateway for the VPN.
inline constexpr char kGateway[] = "10.9.9.254";
inline constexpr char kToken[] = "t\"oken-nm-rig";

// The back-end on the system bus's NetworkManager; fails the test when
// there is none.
std::unique_ptr<NmTunnelService> connectService(MainQueue& queue, Log& log);

class RigHost {
 public:
  RigHost(testing::TestMainContext& main, const std::filesystem::path& bundle);
  ~RigHost();

  std::optional<engine::MethodReply> call(
      const std::string& method, engine::EncodableValue arguments = {});
  // Whether "get_status" turns `up`; the host's log is added to the failure
  // when it does not.
  bool statusBecomes(bool up);
  void handOverSettings(const std::string& ip);
  nlohmann::json providerSettings() { return driver_.providerSettings(); }
  std::optional<engine::EncodableMap> stunReply(const std::string& server,
                                                const std::string& port) {
    return driver_.stunReply(server, port);
  }

  VPNPlugin& plugin() { return *plugin_; }
  engine::EngineMessenger& messenger() { return messenger_; }
  const testing::RecordingLog& log() const { return log_; }

 private:
  testing::TestMainContext& main_;
  LinuxBundle bundle_;
  PosixFileManager files_;
  testing::RecordingLog log_;
  DlLibraryLoader libraries_;
  std::unique_ptr<NmTunnelService> service_;
  Platform platform_;
  engine::EngineMessenger messenger_{main_.queue()};
  engine::EnginePluginRegistry registry_{messenger_};
  testing::VpnChannelDriver driver_{main_, messenger_, platform_};
  std::shared_ptr<VPNPlugin> plugin_;
};

}  // namespace zen::rig
