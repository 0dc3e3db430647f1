// HostTray: the host's own item in the desktop's tray, there whatever the
// interface does: "Show window", the tunnel's state with "Connect" or
// "Disconnect" through the VPN channel's own handlers, and "Quit". It also
// carries the interface's icon and menu when the interface sets them.
// Main queue only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/weak_ptr.h"
#include "engine/method_call.h"
#include "platform/main_queue.h"
#include "platform/status_item.h"
#include "plugins/tray_manager_plugin.h"

namespace zen {

class VPNPlugin;

class HostTray final : public InterfaceTray {
 public:
  struct Actions {
    std::function<void()> showWindow;  // the reopen steps
    std::function<void()> quit;        // the application's quit path
  };

  HostTray(StatusItem& item, VPNPlugin& vpn, MainQueue& mainQueue,
           Actions actions);

  // Shows the item and asks the tunnel's state.
  void start();

  // InterfaceTray
  void setInterfacePart(std::optional<Part> part) override;

  enum class Tunnel {
    kUnknown,
    kDisconnected,
    kConnected,
    kConnecting,
    kDisconnecting
  };
  Tunnel tunnel() const { return tunnel_; }

 private:
  void refreshStatus();
  void turn(bool on);
  void followSwitch(bool on, int checksLeft);
  void callVpn(const char* method, engine::EncodableValue arguments,
               std::function<void(const engine::MethodReply&)> done);
  void render();

  StatusItem& item_;
  VPNPlugin& vpn_;
  MainQueue& mainQueue_;
  Actions actions_;
  std::optional<Part> interface_;
  Tunnel tunnel_ = Tunnel::kUnknown;
  WeakPtrFactory<HostTray> weakFactory_{this};
};

}  // namespace zen
