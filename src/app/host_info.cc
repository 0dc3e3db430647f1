#include "app/host_info.h"

#include <glib.h>

#include <memory>

#include "engine/method_channel.h"
#include "platform/bundle.h"
#include "platform/platform.h"
#include "vpn_channel/vpn_plugin.h"

namespace zen {
namespace {

std::string firstLine(const char* path) {
  gchar* contents = nullptr;
  std::string line;
  if (g_file_get_contents(path, &contents, nullptr, nullptr)) {
    line = g_strstrip(contents);
    g_free(contents);
  }
  return line;
}

std::string osVersion() {
  gchar* name = g_get_os_info(G_OS_INFO_KEY_PRETTY_NAME);
  std::string text = name ? name : "Linux";
  g_free(name);
  return text;
}

}  // namespace

void registerHostInfo(engine::BinaryMessenger& messenger,
                      const Platform& platform) {
  // The channel lives as long as the process, as the window's channels do.
  static auto* channel =
      new engine::MethodChannel(messenger, kHostInfoChannelName);
  const Bundle* bundle = platform.bundle;
  channel->setMethodCallHandler([bundle](const engine::MethodCall& call,
                                         engine::MethodResultPtr result) {
    if (call.method != "describe") {
      result->notImplemented();
      return;
    }
    const bool extension = VPNPlugin::sharedInstance()->backend().isExtension();
    engine::EncodableMap map;
    map.set("backend", extension ? "extension" : "helper");
    map.set("app", "zentrio");
    map.set("appVersion",
            bundle->infoString("CFBundleShortVersionString").value_or(""));
    map.set("deviceName", g_get_host_name());
    map.set("deviceBrand", firstLine("/sys/class/dmi/id/sys_vendor"));
    map.set("deviceModel", firstLine("/sys/class/dmi/id/product_name"));
    map.set("osVersion", osVersion());
    result->success(engine::EncodableValue(std::move(map)));
  });
}

}  // namespace zen
