// WindowManagerPlugin: the window plug-in's channel as its macOS
// implementation (0.5 and earlier; later versions have no channel) serves
// it: the main window's place, size, states and title, a close the
// interface may hold back, and the window's events sent back. Main queue
// only. `window` outlives it.
#pragma once

#include <memory>

#include "engine/method_channel.h"
#include "engine/plugin_registrar.h"
#include "platform/window_control.h"

namespace zen {

inline constexpr char kWindowManagerChannel[] = "window_manager";

class WindowManagerPlugin final {
 public:
  static void registerWithRegistrar(engine::PluginRegistrar& registrar,
                                    WindowControl& window);

  // The event's name as the package's interface side reads it.
  static const char* eventName(WindowControl::Event event);
};

}  // namespace zen
