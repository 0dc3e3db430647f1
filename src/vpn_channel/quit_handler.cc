/*
 * Passes the bounded wait to whichever back-end the plug-in selected.
 */
#include "vpn_channel/quit_handler.h"

#include "vpn_channel/vpn_plugin.h"

namespace zen {

bool runQuitHandler(VPNPlugin& plugin, std::chrono::milliseconds wait) {
  return plugin.backend().quit(wait);
}

}  // namespace zen
