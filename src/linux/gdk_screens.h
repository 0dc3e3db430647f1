// GdkScreens: the desktop's monitors and pointer as GDK sees them on the
// default display (X11 or Wayland). Main thread only, after GTK started.
#pragma once

#include "platform/screens.h"

namespace zen {

class GdkScreens final : public Screens {
 public:
  std::vector<ScreenDescription> all() const override;
  std::optional<Point> cursor() const override;
};

}  // namespace zen
