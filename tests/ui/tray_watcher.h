// TrayWatcher: a desktop panel's side of the tray, standing in for one on a
// test's session bus: it owns org.kde.StatusNotifierWatcher, takes the
// items that register, and reads and clicks an item's menu over dbusmenu as
// a panel does. Serves on a thread of its own; call it from the test
// thread.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/ui/bus_service.h"
#include "tests/ui/hang_limit.h"

namespace zen::testing {

class TrayWatcher {
 public:
  explicit TrayWatcher(const std::string& busAddress);
  ~TrayWatcher();
  TrayWatcher(const TrayWatcher&) = delete;
  TrayWatcher& operator=(const TrayWatcher&) = delete;

  // Whether the watcher owns its name on the bus.
  bool serving() const;
  // The items registered so far, each as "SENDER PATH".
  std::vector<std::string> registered() const;

  struct Entry {
    int id = 0;
    int depth = 0;      // 0 for the top level
    std::string type;   // "standard" or "separator"
    std::string label;  // as shown: a doubled underscore is one
    bool enabled = true;
    int toggleState = -2;  // -2: no toggle; else dbusmenu's toggle-state
  };
  // The first registered item's menu, read whole; empty when none.
  std::vector<Entry> menu();
  // The labels of the top level, "-" for separators, "(x)" when disabled.
  std::vector<std::string> labels();
  // Sends "clicked" for the first entry labelled `label`; false when there
  // is none.
  bool click(const std::string& label);
  // A property of the first registered item, printed as GVariant text.
  std::string property(const std::string& name);
  // The item's icon pixels as "WxH:BYTES" for each size, comma-separated.
  std::string iconPixmaps();
  // A call on the item's own interface (Activate, ContextMenu) at 0,0.
  bool callItem(const std::string& method);
  // The panel about to open the menu.
  bool aboutToShow();

 private:
  GVariant* callSync(const std::string& path, const char* interface,
                     const char* method, GVariant* parameters);
  std::optional<std::pair<std::string, std::string>> firstItem() const;

  GDBusConnection* client_ = nullptr;  // the test thread's
  std::string address_;
  mutable std::mutex mutex_;
  std::vector<std::string> registered_;
  // Last: it serves with the members above, and goes first.
  std::unique_ptr<BusService> service_;
};

}  // namespace zen::testing
