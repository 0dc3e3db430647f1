// MainFlutterWindow: the application's main window, whose content is the UI
// engine's view. Closing it hides it; the application stays. Main thread.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>

#include "app/engine_view_controller.h"
#include "linux/gtk_window_control.h"
#include "linux/webkit_web_views.h"

namespace zen {

struct Platform;
class InterfaceTray;

class MainFlutterWindow final {
 public:
  inline static constexpr int kDefaultWidth = 1024;
  inline static constexpr int kDefaultHeight = 720;

  // `tray`: where the interface's tray icon shows, if anywhere; `quit`
  // ends the application through its quit path.
  MainFlutterWindow(GtkApplication* application, const Platform& platform,
                    std::string uiFolder, InterfaceTray* tray,
                    std::function<void()> quit);
  ~MainFlutterWindow();

  // Loads the window: the engine's view, then the plug-ins and channels.
  void buildContent();

  GtkWindow* window() const { return window_; }
  EngineViewController& controller() { return *controller_; }

 private:
  GtkApplication* const application_;
  const Platform& platform_;
  const std::string uiFolder_;
  InterfaceTray* const tray_;
  GtkWindow* window_;
  std::unique_ptr<GtkWindowControl> control_;
  // Before the engine's view, whose web view plug-in uses them.
  std::unique_ptr<WebKitWebViews> webViews_;
  std::unique_ptr<EngineViewController> controller_;
};

}  // namespace zen
