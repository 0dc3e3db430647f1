// GtkAppWindow: one of the GtkApplication's windows (the main window or an
// in-app web view's), as the application delegate sees it. Main thread.
#pragma once

#include <gtk/gtk.h>

#include "shell/app_delegate.h"

namespace zen {

class GtkAppWindow final : public AppWindow {
 public:
  explicit GtkAppWindow(GtkWindow* window) : window_(window) {}

  bool isVisible() const override {
    return gtk_widget_get_visible(GTK_WIDGET(window_));
  }
  void setVisible() override { gtk_widget_show(GTK_WIDGET(window_)); }
  void presentAndFocus() override { gtk_window_present(window_); }

 private:
  GtkWindow* window_;
};

}  // namespace zen
