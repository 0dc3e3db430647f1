// WindowControl: the application's main window as the interface may drive
// it: where it is and how large, its states, its title, and the person's
// attempt to close it. Logical pixels from the desktop's top-left. Main
// queue only; events arrive on the main queue.
#pragma once

#include <functional>
#include <string>

namespace zen {

class WindowControl {
 public:
  virtual ~WindowControl() = default;

  enum class Event {
    kClose,  // the person asked to close it
    kFocus,
    kBlur,
    kMaximize,
    kUnmaximize,
    kMinimize,
    kRestore,
    kResize,
    kMove,
    kEnterFullScreen,
    kLeaveFullScreen,
  };
  virtual void setEventHandler(std::function<void(Event)> handler) = 0;

  // Whether a close request only reports kClose and leaves the window as it
  // is; otherwise the window hides after reporting it (the application
  // lives on).
  virtual void setPreventClose(bool prevent) = 0;
  virtual bool preventClose() const = 0;
  // A close request, as the window's close button makes one.
  virtual void requestClose() = 0;
  // Ends the application through its quit path.
  virtual void quitApplication() = 0;

  struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
  };
  virtual Rect bounds() const = 0;
  virtual void move(double x, double y) = 0;
  virtual void resize(double width, double height) = 0;
  // 0 for a side: no limit.
  virtual void setMinimumSize(double width, double height) = 0;
  virtual void setMaximumSize(double width, double height) = 0;

  enum class State {
    kVisible,    // set: shown and raised; cleared: hidden
    kFocused,    // set: raised and focused
    kMaximized,  // cleared: unmaximized
    kMinimized,  // cleared: restored
    kFullScreen,
    kAlwaysOnTop,
    kResizable,
    kSkipTaskbar,
    kClosable,  // shows a close button
  };
  virtual bool is(State state) const = 0;
  virtual void set(State state, bool on) = 0;

  virtual std::string title() const = 0;
  virtual void setTitle(const std::string& title) = 0;
  virtual double opacity() const = 0;
  virtual void setOpacity(double opacity) = 0;
};

}  // namespace zen
