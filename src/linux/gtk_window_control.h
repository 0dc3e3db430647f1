// GtkWindowControl: the main window's GtkWindow driven as the interface
// asks, and its GTK signals reported as window events. Its close button
// hides the window unless the interface holds the close back. Main thread.
#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "platform/window_control.h"

namespace zen {

class GtkWindowControl final : public WindowControl {
 public:
  // `window` outlives this; `quit` ends the application.
  GtkWindowControl(GtkWindow* window, std::function<void()> quit);
  ~GtkWindowControl() override;
  GtkWindowControl(const GtkWindowControl&) = delete;
  GtkWindowControl& operator=(const GtkWindowControl&) = delete;

  void setEventHandler(std::function<void(Event)> handler) override;
  void setPreventClose(bool prevent) override { preventClose_ = prevent; }
  bool preventClose() const override { return preventClose_; }
  void requestClose() override;
  void quitApplication() override { quit_(); }
  Rect bounds() const override;
  void move(double x, double y) override;
  void resize(double width, double height) override;
  void setMinimumSize(double width, double height) override;
  void setMaximumSize(double width, double height) override;
  bool is(State state) const override;
  void set(State state, bool on) override;
  std::string title() const override;
  void setTitle(const std::string& title) override;
  double opacity() const override;
  void setOpacity(double opacity) override;

 private:
  void emit(Event event);
  void applySizeLimits();
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean onFocus(GtkWidget*, GdkEventFocus* event, gpointer self);
  static gboolean onState(GtkWidget*, GdkEventWindowState* event,
                          gpointer self);
  static gboolean onConfigure(GtkWidget*, GdkEventConfigure* event,
                              gpointer self);

  GtkWindow* window_;
  std::function<void()> quit_;
  std::function<void(Event)> handler_;
  bool preventClose_ = false;
  bool keepAbove_ = false;
  int minWidth_ = 0, minHeight_ = 0, maxWidth_ = 0, maxHeight_ = 0;
  GdkRectangle last_{};  // the place and size last reported
  bool placed_ = false;
  gulong signals_[5] = {};
};

}  // namespace zen
