// Screens: the displays the desktop shows the window on, and where the
// pointer is. Logical pixels (as windows are placed), from the top-left of
// the desktop. Main queue only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zen {

struct ScreenRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct ScreenDescription {
  int64_t id = 0;    // stable while the displays stay as they are
  std::string name;  // the model or connector the desktop names
  ScreenRect frame;
  ScreenRect workArea;  // the frame less panels and docks
  double scale = 1;     // device pixels per logical pixel
};

class Screens {
 public:
  virtual ~Screens() = default;
  // The primary display first; empty when there is no display.
  virtual std::vector<ScreenDescription> all() const = 0;
  // None when the desktop does not tell (no pointer, or one outside every
  // window the desktop lets this program see).
  struct Point {
    double x = 0;
    double y = 0;
  };
  virtual std::optional<Point> cursor() const = 0;
  // `onChange` runs on the main queue, never inside this call, after each
  // display the desktop adds or takes away, until stopWatching(). One
  // observer at a time.
  virtual void watch(std::function<void()> onChange) = 0;
  virtual void stopWatching() = 0;
};

}  // namespace zen
