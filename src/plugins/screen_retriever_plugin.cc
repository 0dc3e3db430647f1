#include "plugins/screen_retriever_plugin.h"

#include "engine/method_channel.h"
#include "platform/screens.h"

namespace zen {

using engine::EncodableList;
using engine::EncodableMap;

void ScreenRetrieverPlugin::registerWithRegistrar(
    engine::PluginRegistrar& registrar, const Screens& screens) {
  engine::MethodChannel(registrar.messenger(), kScreenRetrieverChannel)
      .setMethodCallHandler([&screens](const engine::MethodCall& call,
                                       engine::MethodResultPtr result) {
        // Every call carries the interface's devicePixelRatio; a Mac ignores
        // it, and so does this host.
        if (call.method == "getCursorScreenPoint") {
          const auto point = screens.cursor();
          if (!point) return result->success();
          result->success(EncodableMap{{"dx", point->x}, {"dy", point->y}});
        } else if (call.method == "getPrimaryDisplay") {
          // No display: null, which the package reports as its own error.
          const auto all = screens.all();
          if (all.empty()) return result->success();
          result->success(displayMap(all.front()));
        } else if (call.method == "getAllDisplays") {
          EncodableList displays;
          for (const auto& screen : screens.all()) {
            displays.emplace_back(displayMap(screen));
          }
          result->success(EncodableMap{{"displays", std::move(displays)}});
        } else {
          result->notImplemented();
        }
      });
}

EncodableMap ScreenRetrieverPlugin::displayMap(
    const ScreenDescription& screen) {
  return {
      {"id", engine::smallestInteger(screen.id)},
      {"name", screen.name},
      {"size", EncodableMap{{"width", screen.frame.width},
                            {"height", screen.frame.height}}},
      {"visiblePosition",
       EncodableMap{{"dx", screen.workArea.x}, {"dy", screen.workArea.y}}},
      {"visibleSize", EncodableMap{{"width", screen.workArea.width},
                                   {"height", screen.workArea.height}}},
      // A Mac leaves it out; the package reads it when it is there.
      {"scaleFactor", screen.scale},
  };
}

}  // namespace zen
