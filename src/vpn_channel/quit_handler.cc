#include "vpn_channel/quit_handler.h"

#include <memory>
#include <semaphore>

#include "vpn_channel/vpn_plugin.h"

namespace zen {

bool runQuitHandler(VPNPlugin& plugin, std::chrono::milliseconds wait) {
  if (plugin.state().hasPacketTunnel) return true;
  // Shared: a reply that comes after the wait gave up still finds it.
  auto answered = std::make_shared<std::counting_semaphore<>>(0);
  plugin.shutdown([answered] { answered->release(); });
  return answered->try_acquire_for(wait);
}

}  // namespace zen
