// Any bytes as a call on the VPN channel (both back-ends) and the update
// channel, over fakes on virtual time: no crash, and every call is answered
// exactly once by the time every deadline has passed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "engine/engine_messenger.h"
#include "engine/plugin_registrar.h"
#include "testing/fake_platform.h"
#include "update/in_app_update.h"
#include "vpn_channel/vpn_plugin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  zen::testing::TestPlatform fakes;
  const bool extension = data[0] & 1;
  if (extension) {
    fakes.fileManager.existing.insert("/bundle/plugins/PacketTunnel.appex");
  }
  fakes.fileManager.existing.insert(zen::kHelperInstalledPath);
  zen::engine::EngineMessenger messenger(fakes.mainQueue);
  zen::engine::EnginePluginRegistry registry(messenger);
  auto plugin = std::make_shared<zen::VPNPlugin>(fakes.platform());
  zen::VPNPlugin::registerInstance(
      plugin, registry.registrarForPlugin(zen::kVPNChannelName));
  zen::InAppUpdate::registerWithRegistrar(registry.registrarForPlugin("update"),
                                          fakes.platform());
  int answers = 0;
  const char* channel =
      (data[0] & 2) ? zen::kInAppUpdateChannelName : zen::kVPNChannelName;
  messenger.deliverFromInterface(
      channel, std::span(data + 1, size - 1),
      [&answers](std::vector<uint8_t>) { ++answers; });
  // The helper answers everything, or nothing and the deadlines answer.
  if (data[0] & 4) {
    for (int round = 0; round < 10; ++round) {
      fakes.connections.helper->replyAll();
      fakes.mainQueue.runUntilIdle();
    }
  }
  fakes.mainQueue.advance(std::chrono::seconds(120));
  if (answers != 1) std::abort();
  return 0;
}
