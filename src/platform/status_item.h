// StatusItem: the application's icon in the desktop's tray (its panel's
// notification area), with a tooltip and a menu. Main queue only; its
// events arrive on the main queue.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zen {

struct StatusMenuItem {
  enum class Type { kStandard, kSeparator, kCheckbox, kSubmenu };
  Type type = Type::kStandard;
  std::string label;
  bool enabled = true;
  // A checkbox's state; none is shown as mixed.
  std::optional<bool> checked;
  std::vector<StatusMenuItem> submenu;
  // Runs when the person picks the item (never for separators, disabled
  // items or submenus).
  std::function<void()> onClick;
};

struct StatusItemLook {
  // The icon: a PNG in base64 (as the interface sends one), else an image
  // file, else a name from the icon theme.
  std::string iconPngBase64;
  std::string iconFile;
  std::string iconName;
  std::string title;  // text the panel may show beside the icon
  std::string toolTip;
};

class StatusItem {
 public:
  virtual ~StatusItem() = default;

  struct Events {
    // The person's primary click on the icon (most panels: a left click).
    std::function<void()> activate;
    // A click that asks for the item's own menu where the panel does not
    // show the menu itself.
    std::function<void()> contextMenu;
    // The panel is about to show the menu.
    std::function<void()> menuOpening;
  };

  // Shows the item, or changes it in place when it shows already. The
  // desktop's tray may come later or go and come back: the item shows in
  // each tray that comes.
  virtual void show(const StatusItemLook& look,
                    std::vector<StatusMenuItem> menu) = 0;
  virtual void setEvents(Events events) = 0;
};

}  // namespace zen
