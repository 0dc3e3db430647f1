#include "app/main_flutter_window.h"

#include "platform/platform.h"
#include "shell/plugin_registrant.h"

namespace zen {

MainFlutterWindow::MainFlutterWindow(GtkApplication* application,
                                     const Platform& platform,
                                     std::string uiFolder, InterfaceTray* tray,
                                     std::function<void()> quit)
    : application_(application),
      platform_(platform),
      uiFolder_(std::move(uiFolder)),
      tray_(tray),
      window_(GTK_WINDOW(gtk_application_window_new(application))) {
  g_object_ref_sink(window_);
  gtk_window_set_title(window_, "Zentrio");
  gtk_window_set_default_size(window_, kDefaultWidth, kDefaultHeight);
  // Closing hides the window unless the interface holds it back.
  control_ = std::make_unique<GtkWindowControl>(window_, std::move(quit));
}

MainFlutterWindow::~MainFlutterWindow() {
  // The control goes first, while the window it was given still exists.
  control_.reset();
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(window_);
}

void MainFlutterWindow::buildContent() {
  controller_ = std::make_unique<EngineViewController>(
      *platform_.mainQueue, uiFolder_, *platform_.log);
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(window_, &x, &y);
  gtk_window_get_size(window_, &width, &height);
  gtk_container_add(GTK_CONTAINER(window_), controller_->view());
  gtk_window_move(window_, x, y);
  gtk_window_resize(window_, width, height);
  gtk_widget_show_all(GTK_WIDGET(window_));
  webViews_ = std::make_unique<WebKitWebViews>(*platform_.log, application_);
  registerAllPlugins(
      controller_->registry(), platform_,
      {.tray = tray_, .window = control_.get(), .webViews = webViews_.get()});
}

}  // namespace zen
