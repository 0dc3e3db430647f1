// AppDelegate: the application's answers to the window system: it stays
// alive after its last window closes, brings its windows back on reopen,
// hands universal links to the deep-link plug-in, and runs the quit path
// when the application terminates. Main queue only.
#pragma once

#include <string>
#include <vector>

namespace zen {

// A window of the application, as the delegate needs to see it.
class AppWindow {
 public:
  virtual ~AppWindow() = default;
  virtual bool isVisible() const = 0;
  virtual void setVisible() = 0;
  // Makes it the key window and brings it to the front.
  virtual void presentAndFocus() = 0;
};

// The application object, as the delegate needs to see it.
class Application {
 public:
  virtual ~Application() = default;
  // The application's windows, in its window-list order.
  virtual std::vector<AppWindow*> windows() = 0;
  virtual void activateIgnoringOtherApps() = 0;
};

class AppDelegate {
 public:
  bool applicationShouldTerminateAfterLastWindowClosed() const { return false; }
  // Runs the quit path on the VPN plug-in's shared instance.
  void applicationWillTerminate();
  // Shows every window, makes each key and frontmost, and activates the
  // application, unless a window is visible already. Always true.
  bool applicationShouldHandleReopen(Application& application,
                                     bool hasVisibleWindows);
  // Hands the activity's universal link, if it carries one, to the
  // deep-link plug-in. Always false: the restoration handler is not used.
  bool continueUserActivity(const std::string& webpageURL);
  // The launch is handled, with the links it came with, if any: a later
  // link is not the one the application was launched with.
  void launchHandled();

  // The application's associated domains (the bundle's information key
  // ZENAssociatedDomains); links outside them are not universal links.
  void setAssociatedDomains(std::vector<std::string> domains) {
    associatedDomains_ = std::move(domains);
  }

 private:
  std::vector<std::string> associatedDomains_;
};

}  // namespace zen
