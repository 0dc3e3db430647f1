// GdkScreens: the desktop's monitors and pointer as GDK sees them on the
// default display (X11 or Wayland). Main thread only, after GTK started.
#pragma once

#include "platform/screens.h"

namespace zen {

class GdkScreens final : public Screens {
 public:
  ~GdkScreens() override;
  std::vector<ScreenDescription> all() const override;
  std::optional<Point> cursor() const override;
  void watch(std::function<void()> onChange) override;
  void stopWatching() override;

 private:
  // A display came or went; GDK calls it with this object first.
  static void changed(void* self, void* monitor, void* display);

  std::function<void()> onChange_;
  void* display_ = nullptr;  // the GdkDisplay watched, referenced
  unsigned long added_ = 0;
  unsigned long removed_ = 0;
};

}  // namespace zen
