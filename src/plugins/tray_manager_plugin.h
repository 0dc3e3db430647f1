// TrayManagerPlugin: the tray plug-in's channel as its macOS implementation
// (0.5 and earlier; later versions have no channel) serves it: the
// interface's icon, tooltip, title and menu in the desktop's tray, its menu
// clicks and icon clicks sent back. Main queue only. `tray` outlives it.
#pragma once

#include <memory>
#include <optional>

#include "engine/encodable_value.h"
#include "engine/method_channel.h"
#include "engine/plugin_registrar.h"
#include "platform/status_item.h"

namespace zen {

inline constexpr char kTrayManagerChannel[] = "tray_manager";

// Where the interface's part of the tray shows. The host's own tray item
// carries it beside the host's entries, so that removing the interface's
// icon never leaves the host without one.
class InterfaceTray {
 public:
  virtual ~InterfaceTray() = default;
  struct Part {
    StatusItemLook look;
    std::vector<StatusMenuItem> menu;
    std::function<void()> onActivate;     // a primary click on the icon
    std::function<void()> onContextMenu;  // a secondary click
  };
  // None: the interface has no icon (never set, or destroyed).
  virtual void setInterfacePart(std::optional<Part> part) = 0;
};

class TrayManagerPlugin final
    : public std::enable_shared_from_this<TrayManagerPlugin> {
 public:
  static void registerWithRegistrar(engine::PluginRegistrar& registrar,
                                    InterfaceTray& tray);

  TrayManagerPlugin(std::unique_ptr<engine::MethodChannel> channel,
                    InterfaceTray& tray);
  // The interface's icon goes with the interface.
  ~TrayManagerPlugin();

  void handleMethodCall(const engine::MethodCall& call,
                        engine::MethodResultPtr result);

  // The package's menu map ({items: [...]}) as menu items whose clicks call
  // `onClick` with the item's id; an error text when it is not one.
  using ClickHandler = std::function<void(int64_t id)>;
  static std::optional<std::string> readMenu(
      const engine::EncodableValue& menu, const ClickHandler& onClick,
      std::vector<StatusMenuItem>* items);

 private:
  void publish();

  std::unique_ptr<engine::MethodChannel> channel_;
  InterfaceTray& tray_;
  bool hasIcon_ = false;
  StatusItemLook look_;
  std::vector<StatusMenuItem> menu_;
};

}  // namespace zen
