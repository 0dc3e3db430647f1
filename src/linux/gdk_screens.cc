#include "linux/gdk_screens.h"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace zen {
namespace {

ScreenRect rectOf(const GdkRectangle& r) {
  return {static_cast<double>(r.x), static_cast<double>(r.y),
          static_cast<double>(r.width), static_cast<double>(r.height)};
}

}  // namespace

GdkScreens::~GdkScreens() { stopWatching(); }

void GdkScreens::watch(std::function<void()> onChange) {
  stopWatching();
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return;
  onChange_ = std::move(onChange);
  display_ = g_object_ref(display);
  // GDK emits these from the main loop as the desktop changes its displays.
  added_ = g_signal_connect_swapped(display, "monitor-added",
                                    G_CALLBACK(&GdkScreens::changed), this);
  removed_ = g_signal_connect_swapped(display, "monitor-removed",
                                      G_CALLBACK(&GdkScreens::changed), this);
}

void GdkScreens::stopWatching() {
  if (!display_) return;
  g_signal_handler_disconnect(display_, added_);
  g_signal_handler_disconnect(display_, removed_);
  g_object_unref(display_);
  display_ = nullptr;
  onChange_ = nullptr;
}

void GdkScreens::changed(void* self, void* /*monitor*/, void* /*display*/) {
  auto* screens = static_cast<GdkScreens*>(self);
  if (screens->onChange_) screens->onChange_();
}

std::vector<ScreenDescription> GdkScreens::all() const {
  std::vector<ScreenDescription> screens;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return screens;
  // Wayland names no primary monitor: the first one stands for it.
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (!monitor) continue;
    GdkRectangle frame;
    GdkRectangle workArea;
    gdk_monitor_get_geometry(monitor, &frame);
    gdk_monitor_get_workarea(monitor, &workArea);
    const char* model = gdk_monitor_get_model(monitor);
    ScreenDescription screen{
        i + 1, model ? model : "", rectOf(frame), rectOf(workArea),
        static_cast<double>(gdk_monitor_get_scale_factor(monitor))};
    if (monitor == primary) {
      screens.insert(screens.begin(), std::move(screen));
    } else {
      screens.push_back(std::move(screen));
    }
  }
  return screens;
}

std::optional<Screens::Point> GdkScreens::cursor() const {
  GdkDisplay* display = gdk_display_get_default();
#ifdef GDK_WINDOWING_WAYLAND
  // Wayland tells a client where the pointer is only over its own windows,
  // relative to them: no desktop position to give.
  if (display && GDK_IS_WAYLAND_DISPLAY(display)) return std::nullopt;
#endif
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::nullopt;
  GdkScreen* screen = nullptr;
  double x = 0;
  double y = 0;
  gdk_device_get_position_double(pointer, &screen, &x, &y);
  if (!screen) return std::nullopt;
  return Point{x, y};
}

}  // namespace zen
