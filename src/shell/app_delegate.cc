#include "shell/app_delegate.h"

#include "shell/deep_link_plugin.h"
#include "shell/universal_link.h"
#include "vpn_channel/quit_handler.h"
#include "vpn_channel/vpn_plugin.h"

namespace zen {

void AppDelegate::applicationWillTerminate() {
  runQuitHandler(*VPNPlugin::sharedInstance());
}

bool AppDelegate::applicationShouldHandleReopen(Application& application,
                                                bool hasVisibleWindows) {
  if (hasVisibleWindows) return true;
  for (AppWindow* window : application.windows()) {
    if (!window->isVisible()) window->setVisible();
    window->presentAndFocus();
    application.activateIgnoringOtherApps();
  }
  return true;
}

void AppDelegate::launchHandled() {
  DeepLinkPlugin::sharedInstance()->launchHandled();
}

bool AppDelegate::continueUserActivity(const std::string& webpageURL) {
  if (auto link = universalLink(webpageURL, associatedDomains_)) {
    DeepLinkPlugin::sharedInstance()->handleLink(*link);
  }
  return false;
}

}  // namespace zen
