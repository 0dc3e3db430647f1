#include "plugins/screen_retriever_plugin.h"

#include <string>

#include "engine/event_channel.h"
#include "engine/method_channel.h"
#include "platform/screens.h"

namespace zen {

using engine::EncodableList;
using engine::EncodableMap;

namespace {

// The listener's stream: a display added or taken away, told apart, as on a
// Mac, by the number of displays against the last one seen.
class DisplayEvents final : public engine::StreamHandler,
                            public std::enable_shared_from_this<DisplayEvents> {
 public:
  explicit DisplayEvents(Screens& screens) : screens_(screens) {}
  ~DisplayEvents() override {
    if (sink_) screens_.stopWatching();
  }

  std::optional<engine::MethodError> onListen(
      const engine::EncodableValue&,
      std::unique_ptr<engine::EventSink> sink) override {
    sink_ = std::move(sink);
    count_ = screens_.all().size();
    screens_.watch([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->changed();
    });
    return std::nullopt;
  }

  std::optional<engine::MethodError> onCancel(
      const engine::EncodableValue&) override {
    screens_.stopWatching();
    sink_.reset();
    return std::nullopt;
  }

 private:
  void changed() {
    if (!sink_) return;
    const size_t now = screens_.all().size();
    if (now == count_) return;  // a display that changed, not one more or less
    const char* type = now > count_ ? "display-added" : "display-removed";
    count_ = now;
    sink_->success(EncodableMap{{"type", type}});
  }

  Screens& screens_;
  std::unique_ptr<engine::EventSink> sink_;
  size_t count_ = 0;
};

}  // namespace

void ScreenRetrieverPlugin::registerWithRegistrar(
    engine::PluginRegistrar& registrar, Screens& screens) {
  // The messenger keeps the stream's handler.
  engine::EventChannel(registrar.messenger(), kScreenRetrieverEventChannel)
      .setStreamHandler(std::make_shared<DisplayEvents>(screens));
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
      // As text: the package reads a String, the text of the display's
      // number a Mac sends.
      {"id", std::to_string(screen.id)},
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
