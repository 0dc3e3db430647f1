/*
 * Builds the host in two phases: the initializers create the adapters, then the constructor body
 * gathers their addresses in one platform table, from which the VPN plug-in and the update channel
 * are set up on the same registry.
 */
#include "tests/integration/helper_host.h"

#include <unistd.h>

#include "update/in_app_update.h"

namespace zen::testing {

HelperHost::HelperHost(GLibMainQueue& mainQueue, const std::string& busAddress,
                       const std::string& root, int refuseAtStep)
    : bundle_(ZEN_BUNDLE_DIR),
      root_(root),
      files_(root_),
      connections_(mainQueue, busAddress, getuid()),
      authorization_(refuseAtStep),
      blesser_(std::string(ZEN_BUNDLE_DIR) + "/libexec/com.zentrio.mac.helper",
               root_, /*privileged=*/false, busAddress),
      messenger_(mainQueue) {
  // Apart from the caller's main queue, which must outlive this host, these pointers lead to its
  // own members, so the table is valid only while the host lives.
  platform_.mainQueue = &mainQueue;
  platform_.backgroundQueue = &background_;
  platform_.bundle = &bundle_;
  platform_.fileManager = &files_;
  platform_.log = &log_;
  platform_.libraryLoader = &libraries_;
  platform_.connections = &connections_;
  platform_.authorization = &authorization_;
  platform_.serviceManagement = &blesser_;
  platform_.notifications = &notifications_;
  platform_.processInfo = &processInfo_;
  plugin_ = std::make_shared<VPNPlugin>(platform_);
  VPNPlugin::registerInstance(plugin_,
                              registry_.registrarForPlugin(kVPNChannelName));
  InAppUpdate::registerWithRegistrar(registry_.registrarForPlugin("update"),
                                     platform_);
}

// Does nothing after endPlugin(), which leaves the pointer null; otherwise it drops the plug-in
// reference while the adapters still exist.
HelperHost::~HelperHost() { plugin_.reset(); }

}  // namespace zen::testing
