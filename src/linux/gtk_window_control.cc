#include "linux/gtk_window_control.h"

#include <cmath>
#include <utility>

namespace zen {

namespace {

int pixels(double value) { return static_cast<int>(std::lround(value)); }

GdkWindowState stateOf(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
}

}  // namespace

GtkWindowControl::GtkWindowControl(GtkWindow* window,
                                   std::function<void()> quit)
    : window_(window), quit_(std::move(quit)) {
  signals_[0] = g_signal_connect(window_, "delete-event",
                                 G_CALLBACK(&GtkWindowControl::onDelete), this);
  signals_[1] = g_signal_connect(window_, "focus-in-event",
                                 G_CALLBACK(&GtkWindowControl::onFocus), this);
  signals_[2] = g_signal_connect(window_, "focus-out-event",
                                 G_CALLBACK(&GtkWindowControl::onFocus), this);
  signals_[3] = g_signal_connect(window_, "window-state-event",
                                 G_CALLBACK(&GtkWindowControl::onState), this);
  signals_[4] =
      g_signal_connect(window_, "configure-event",
                       G_CALLBACK(&GtkWindowControl::onConfigure), this);
}

GtkWindowControl::~GtkWindowControl() {
  for (gulong id : signals_) g_signal_handler_disconnect(window_, id);
}

void GtkWindowControl::setEventHandler(std::function<void(Event)> handler) {
  handler_ = std::move(handler);
}

void GtkWindowControl::emit(Event event) {
  if (handler_) handler_(event);
}

void GtkWindowControl::requestClose() {
  // The same path as the close button: the close event, then hiding
  // unless it is held back.
  onDelete(GTK_WIDGET(window_), nullptr, this);
}

WindowControl::Rect GtkWindowControl::bounds() const {
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(window_, &x, &y);
  gtk_window_get_size(window_, &width, &height);
  return {static_cast<double>(x), static_cast<double>(y),
          static_cast<double>(width), static_cast<double>(height)};
}

void GtkWindowControl::move(double x, double y) {
  gtk_window_move(window_, pixels(x), pixels(y));
}

void GtkWindowControl::resize(double width, double height) {
  gtk_window_resize(window_, std::max(1, pixels(width)),
                    std::max(1, pixels(height)));
}

void GtkWindowControl::setMinimumSize(double width, double height) {
  minWidth_ = pixels(width);
  minHeight_ = pixels(height);
  applySizeLimits();
}

void GtkWindowControl::setMaximumSize(double width, double height) {
  maxWidth_ = pixels(width);
  maxHeight_ = pixels(height);
  applySizeLimits();
}

void GtkWindowControl::applySizeLimits() {
  GdkGeometry geometry{};
  int hints = 0;
  if (minWidth_ > 0 || minHeight_ > 0) {
    geometry.min_width = minWidth_;
    geometry.min_height = minHeight_;
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (maxWidth_ > 0 || maxHeight_ > 0) {
    // A side without a limit gets the largest size X can hold.
    geometry.max_width = maxWidth_ > 0 ? maxWidth_ : G_MAXSHORT;
    geometry.max_height = maxHeight_ > 0 ? maxHeight_ : G_MAXSHORT;
    hints |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(window_, nullptr, &geometry,
                                static_cast<GdkWindowHints>(hints));
}

bool GtkWindowControl::is(State state) const {
  const GdkWindowState now = stateOf(window_);
  switch (state) {
    case State::kVisible:
      return gtk_widget_get_visible(GTK_WIDGET(window_));
    case State::kFocused:
      return gtk_window_is_active(window_);
    case State::kMaximized:
      return (now & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    case State::kMinimized:
      return (now & GDK_WINDOW_STATE_ICONIFIED) != 0;
    case State::kFullScreen:
      return (now & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    case State::kAlwaysOnTop:
      // GDK on X11 does not report the window manager's "above" state back:
      // what was last asked is the answer.
      return keepAbove_ || (now & GDK_WINDOW_STATE_ABOVE) != 0;
    case State::kResizable:
      return gtk_window_get_resizable(window_);
    case State::kSkipTaskbar:
      return gtk_window_get_skip_taskbar_hint(window_);
    case State::kClosable:
      return gtk_window_get_deletable(window_);
  }
  return false;
}

void GtkWindowControl::set(State state, bool on) {
  switch (state) {
    case State::kVisible:
      if (on) {
        gtk_widget_show(GTK_WIDGET(window_));
        gtk_window_present(window_);
      } else {
        gtk_widget_hide(GTK_WIDGET(window_));
      }
      return;
    case State::kFocused:
      // Only a window may be focused: none can be made to lose it.
      if (on) gtk_window_present(window_);
      return;
    case State::kMaximized:
      on ? gtk_window_maximize(window_) : gtk_window_unmaximize(window_);
      return;
    case State::kMinimized:
      on ? gtk_window_iconify(window_) : gtk_window_deiconify(window_);
      return;
    case State::kFullScreen:
      on ? gtk_window_fullscreen(window_) : gtk_window_unfullscreen(window_);
      return;
    case State::kAlwaysOnTop:
      keepAbove_ = on;
      gtk_window_set_keep_above(window_, on);
      return;
    case State::kResizable:
      gtk_window_set_resizable(window_, on);
      return;
    case State::kSkipTaskbar:
      gtk_window_set_skip_taskbar_hint(window_, on);
      return;
    case State::kClosable:
      gtk_window_set_deletable(window_, on);
      return;
  }
}

std::string GtkWindowControl::title() const {
  const gchar* title = gtk_window_get_title(window_);
  return title ? title : "";
}

void GtkWindowControl::setTitle(const std::string& title) {
  gtk_window_set_title(window_, title.c_str());
}

double GtkWindowControl::opacity() const {
  return gtk_widget_get_opacity(GTK_WIDGET(window_));
}

void GtkWindowControl::setOpacity(double opacity) {
  gtk_widget_set_opacity(GTK_WIDGET(window_), opacity);
}

gboolean GtkWindowControl::onDelete(GtkWidget* widget, GdkEvent*,
                                    gpointer self) {
  auto* control = static_cast<GtkWindowControl*>(self);
  control->emit(Event::kClose);
  // Closing hides the window; the application lives on and brings it back
  // on reopen.
  if (!control->preventClose_) gtk_widget_hide(widget);
  return TRUE;
}

gboolean GtkWindowControl::onFocus(GtkWidget*, GdkEventFocus* event,
                                   gpointer self) {
  static_cast<GtkWindowControl*>(self)->emit(event->in ? Event::kFocus
                                                       : Event::kBlur);
  return FALSE;
}

gboolean GtkWindowControl::onState(GtkWidget*, GdkEventWindowState* event,
                                   gpointer self) {
  auto* control = static_cast<GtkWindowControl*>(self);
  const auto changed = event->changed_mask;
  const auto now = event->new_window_state;
  if (changed & GDK_WINDOW_STATE_MAXIMIZED) {
    control->emit(now & GDK_WINDOW_STATE_MAXIMIZED ? Event::kMaximize
                                                   : Event::kUnmaximize);
  }
  if (changed & GDK_WINDOW_STATE_ICONIFIED) {
    control->emit(now & GDK_WINDOW_STATE_ICONIFIED ? Event::kMinimize
                                                   : Event::kRestore);
  }
  if (changed & GDK_WINDOW_STATE_FULLSCREEN) {
    control->emit(now & GDK_WINDOW_STATE_FULLSCREEN ? Event::kEnterFullScreen
                                                    : Event::kLeaveFullScreen);
  }
  return FALSE;
}

gboolean GtkWindowControl::onConfigure(GtkWidget*, GdkEventConfigure* event,
                                       gpointer self) {
  auto* control = static_cast<GtkWindowControl*>(self);
  const GdkRectangle now{event->x, event->y, event->width, event->height};
  if (control->placed_) {
    if (now.width != control->last_.width ||
        now.height != control->last_.height) {
      control->emit(Event::kResize);
    }
    if (now.x != control->last_.x || now.y != control->last_.y) {
      control->emit(Event::kMove);
    }
  }
  control->last_ = now;
  control->placed_ = true;
  return FALSE;
}

}  // namespace zen
