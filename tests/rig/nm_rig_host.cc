#include "tests/rig/nm_rig_host.h"

#include <gtest/gtest.h>

namespace zen::rig {

std::unique_ptr<NmTunnelService> connectService(MainQueue& queue, Log& log) {
  std::string whyNot;
  auto service = NmTunnelService::connect(kApp, queue, log, &whyNot);
  EXPECT_TRUE(service) << whyNot;
  return service;
}

RigHost::RigHost(testing::TestMainContext& main,
                 const std::filesystem::path& bundle)
    : main_(main),
      bundle_(bundle.string()),
      files_(SystemRoot()),
      service_(connectService(main.queue(), log_)) {
  platform_.mainQueue = &main_.queue();
  platform_.bundle = &bundle_;
  platform_.fileManager = &files_;
  platform_.log = &log_;
  platform_.libraryLoader = &libraries_;
  platform_.tunnelPreferences = &service_->preferences();
  platform_.vpnConnections = &service_->connections();
  plugin_ = std::make_shared<VPNPlugin>(platform_);
  VPNPlugin::registerInstance(plugin_,
                              registry_.registrarForPlugin(kVPNChannelName));
}

RigHost::~RigHost() {
  plugin_.reset();
  // Work the plug-in posted still uses the ports, as it may in a host,
  // whose ports outlive it: it runs before they go.
  main_.spinUntil([] { return false; }, 200);
  service_.reset();
}

std::optional<engine::MethodReply> RigHost::call(
    const std::string& method, engine::EncodableValue arguments) {
  return driver_.call(method, std::move(arguments));
}

bool RigHost::statusBecomes(bool up) {
  if (driver_.statusBecomes(up, 30000)) return true;
  for (const auto& line : log_.systemLines()) {
    ADD_FAILURE() << "host log: " << line;
  }
  return false;
}

void RigHost::handOverSettings(const std::string& ip) {
  driver_.handOverSettings(ip, kToken);
}

}  // namespace zen::rig
