#include "plugins/window_manager_plugin.h"

#include <optional>
#include <string_view>

#include "engine/host_api.h"
#include "plugins/method_table.h"

namespace zen {

using engine::EncodableMap;
using State = WindowControl::State;

namespace {

// The states the package reads with isX and sets with setX({isX: bool}).
struct StateRow {
  std::string_view getter;
  std::string_view setter;
  std::string_view key;
  State state;
};
constexpr StateRow kStates[] = {
    {"isFullScreen", "setFullScreen", "isFullScreen", State::kFullScreen},
    {"isAlwaysOnTop", "setAlwaysOnTop", "isAlwaysOnTop", State::kAlwaysOnTop},
    {"isResizable", "setResizable", "isResizable", State::kResizable},
    {"isSkipTaskbar", "setSkipTaskbar", "isSkipTaskbar", State::kSkipTaskbar},
    {"isClosable", "setClosable", "isClosable", State::kClosable},
};

// The states the package reads with isX and changes with two methods of
// their own.
struct ToggleRow {
  std::string_view getter;
  std::string_view on;
  std::string_view off;
  State state;
};
constexpr ToggleRow kToggles[] = {
    {"isVisible", "show", "hide", State::kVisible},
    {"isFocused", "focus", "", State::kFocused},
    {"isMaximized", "maximize", "unmaximize", State::kMaximized},
    {"isMinimized", "minimize", "restore", State::kMinimized},
};

// The rest, each answering its result.
using Handler = void (*)(WindowControl& window, const engine::MethodCall& call,
                         const EncodableMap& arguments,
                         engine::MethodResult& result);

void answerTrue(WindowControl&, const engine::MethodCall&, const EncodableMap&,
                engine::MethodResult& result) {
  result.success(true);
}

void isPreventClose(WindowControl& window, const engine::MethodCall&,
                    const EncodableMap&, engine::MethodResult& result) {
  result.success(window.preventClose());
}

void setPreventClose(WindowControl& window, const engine::MethodCall&,
                     const EncodableMap& arguments,
                     engine::MethodResult& result) {
  const auto prevent = engine::flagIn(arguments, "isPreventClose");
  if (!prevent) {
    return result.error(engine::kInvalidArgumentsCode,
                        "setPreventClose needs isPreventClose");
  }
  window.setPreventClose(*prevent);
  result.success(true);
}

void requestClose(WindowControl& window, const engine::MethodCall&,
                  const EncodableMap&, engine::MethodResult& result) {
  window.requestClose();
  result.success(true);
}

void quit(WindowControl& window, const engine::MethodCall&, const EncodableMap&,
          engine::MethodResult& result) {
  // A Mac ends the application; here through its quit path.
  result.success(true);
  window.quitApplication();
}

void getBounds(WindowControl& window, const engine::MethodCall&,
               const EncodableMap&, engine::MethodResult& result) {
  const WindowControl::Rect r = window.bounds();
  result.success(EncodableMap{
      {"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}});
}

void setBounds(WindowControl& window, const engine::MethodCall&,
               const EncodableMap& arguments, engine::MethodResult& result) {
  // A position needs both coordinates, a size both sides; the interface
  // leaves out what it does not change.
  const auto x = engine::numberIn(arguments, "x");
  const auto y = engine::numberIn(arguments, "y");
  const auto width = engine::numberIn(arguments, "width");
  const auto height = engine::numberIn(arguments, "height");
  if (x && y) window.move(*x, *y);
  if (width && height) window.resize(*width, *height);
  result.success(true);
}

// Older releases ask for the bounds in two halves.
void getPosition(WindowControl& window, const engine::MethodCall&,
                 const EncodableMap&, engine::MethodResult& result) {
  const WindowControl::Rect r = window.bounds();
  result.success(EncodableMap{{"x", r.x}, {"y", r.y}});
}

void getSize(WindowControl& window, const engine::MethodCall&,
             const EncodableMap&, engine::MethodResult& result) {
  const WindowControl::Rect r = window.bounds();
  result.success(EncodableMap{{"width", r.width}, {"height", r.height}});
}

void setPosition(WindowControl& window, const engine::MethodCall& call,
                 const EncodableMap& arguments, engine::MethodResult& result) {
  const auto x = engine::numberIn(arguments, "x");
  const auto y = engine::numberIn(arguments, "y");
  if (!x || !y) {
    return result.error(engine::kInvalidArgumentsCode,
                        call.method + " needs x and y");
  }
  window.move(*x, *y);
  result.success(true);
}

// setSize, setMinimumSize and setMaximumSize: both sides, for `kSet`.
template <void (WindowControl::*kSet)(double width, double height)>
void setSize(WindowControl& window, const engine::MethodCall& call,
             const EncodableMap& arguments, engine::MethodResult& result) {
  const auto width = engine::numberIn(arguments, "width");
  const auto height = engine::numberIn(arguments, "height");
  if (!width || !height) {
    return result.error(engine::kInvalidArgumentsCode,
                        call.method + " needs width and height");
  }
  (window.*kSet)(*width, *height);
  result.success(true);
}

void getTitle(WindowControl& window, const engine::MethodCall&,
              const EncodableMap&, engine::MethodResult& result) {
  result.success(window.title());
}

void setTitle(WindowControl& window, const engine::MethodCall&,
              const EncodableMap& arguments, engine::MethodResult& result) {
  const std::string* title = engine::textIn(arguments, "title");
  if (!title) {
    return result.error(engine::kInvalidArgumentsCode, "setTitle needs title");
  }
  window.setTitle(*title);
  result.success(true);
}

void getOpacity(WindowControl& window, const engine::MethodCall&,
                const EncodableMap&, engine::MethodResult& result) {
  result.success(window.opacity());
}

void setOpacity(WindowControl& window, const engine::MethodCall&,
                const EncodableMap& arguments, engine::MethodResult& result) {
  const auto opacity = engine::numberIn(arguments, "opacity");
  if (!opacity) {
    return result.error(engine::kInvalidArgumentsCode,
                        "setOpacity needs opacity");
  }
  window.setOpacity(*opacity);
  result.success(true);
}

constexpr MethodEntry<Handler> kMethods[] = {
    {"ensureInitialized", answerTrue},
    {"waitUntilReadyToShow", answerTrue},
    {"isPreventClose", isPreventClose},
    {"setPreventClose", setPreventClose},
    {"close", requestClose},
    {"destroy", quit},
    {"getBounds", getBounds},
    {"setBounds", setBounds},
    {"getPosition", getPosition},
    {"getSize", getSize},
    {"setPosition", setPosition},
    {"setSize", setSize<&WindowControl::resize>},
    {"setMinimumSize", setSize<&WindowControl::setMinimumSize>},
    {"setMaximumSize", setSize<&WindowControl::setMaximumSize>},
    {"getTitle", getTitle},
    {"setTitle", setTitle},
    {"getOpacity", getOpacity},
    {"setOpacity", setOpacity},
};

void handle(WindowControl& window, const engine::MethodCall& call,
            engine::MethodResult& result) {
  const EncodableMap& arguments = engine::mapOrEmpty(call.arguments);
  const std::string_view method = call.method;
  for (const StateRow& row : kStates) {
    if (method == row.getter) return result.success(window.is(row.state));
    if (method == row.setter) {
      const auto on = engine::flagIn(arguments, row.key);
      if (!on) {
        return result.error(
            engine::kInvalidArgumentsCode,
            std::string(row.setter) + " needs " + std::string(row.key));
      }
      window.set(row.state, *on);
      return result.success(true);
    }
  }
  for (const ToggleRow& row : kToggles) {
    if (method == row.getter) return result.success(window.is(row.state));
    if (method == row.on || (!row.off.empty() && method == row.off)) {
      window.set(row.state, method == row.on);
      return result.success(true);
    }
  }
  const Handler* handler = findMethod(kMethods, method);
  if (!handler) return result.notImplemented();
  (*handler)(window, call, arguments, result);
}

}  // namespace

const char* WindowManagerPlugin::eventName(WindowControl::Event event) {
  using Event = WindowControl::Event;
  switch (event) {
    case Event::kClose:
      return "close";
    case Event::kFocus:
      return "focus";
    case Event::kBlur:
      return "blur";
    case Event::kMaximize:
      return "maximize";
    case Event::kUnmaximize:
      return "unmaximize";
    case Event::kMinimize:
      return "minimize";
    case Event::kRestore:
      return "restore";
    case Event::kResize:
      return "resize";
    case Event::kMove:
      return "move";
    case Event::kEnterFullScreen:
      return "enter-full-screen";
    case Event::kLeaveFullScreen:
      return "leave-full-screen";
  }
  return "";
}

void WindowManagerPlugin::registerWithRegistrar(
    engine::PluginRegistrar& registrar, WindowControl& window) {
  auto channel = std::make_shared<engine::MethodChannel>(registrar.messenger(),
                                                         kWindowManagerChannel);
  std::weak_ptr<engine::MethodChannel> weak = channel;
  window.setEventHandler([weak](WindowControl::Event event) {
    auto to = weak.lock();
    if (!to) return;
    to->invokeMethod("onEvent", EncodableMap{{"eventName", eventName(event)}});
    // A Mac reports the end of a live resize or move apart; a desktop's
    // window reports each change whole, so the end goes with it.
    if (event == WindowControl::Event::kResize) {
      to->invokeMethod("onEvent", EncodableMap{{"eventName", "resized"}});
    } else if (event == WindowControl::Event::kMove) {
      to->invokeMethod("onEvent", EncodableMap{{"eventName", "moved"}});
    }
  });
  // The handler holds the channel: it lives as long as the engine's
  // messenger keeps the handler.
  channel->setMethodCallHandler(
      [&window, channel](const engine::MethodCall& call,
                         engine::MethodResultPtr result) {
        handle(window, call, *result);
      });
}

}  // namespace zen
