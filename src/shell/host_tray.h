// HostTray: the host's own item in the desktop's tray, there whatever the
// interface does: "Show window", the tunnel's state with "Connect" or
// "Disconnect" through the VPN channel's own handlers, and "Quit". It also
// carries the interface's icon and menu when the interface sets them.
//
// It never starts work of its own on the helper: the state it shows is what
// it learns from the channel's traffic (the interface's calls and their
// answers, "vpn_helper_unavailable", the tunnel's status changes), and it
// asks the state itself, when its menu opens, only where that asks nothing
// of a missing or stopped helper. Its "Connect" and "Disconnect" are the
// person's own request and go through the channel. Main queue only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/weak_ptr.h"
#include "engine/method_call.h"
#include "platform/main_queue.h"
#include "platform/status_item.h"
#include "platform/vpn_connection.h"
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
  ~HostTray() override;

  // Shows the item and starts following the channel's traffic.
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
  // Whether "get_status" now asks nothing of a helper that may be missing
  // or stopped: the packet-tunnel back-end, or a helper link that is
  // connected already.
  bool statusAsksNothing();
  // The tray's own "Connect" or "Disconnect" runs and follows the state.
  bool switching() const { return switching_; }
  void refreshStatus();
  void learn(const std::string& method, const engine::MethodReply& answer);
  void learnStatus(VPNStatus status);
  void show(Tunnel tunnel);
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
  bool switching_ = false;
  WeakPtrFactory<HostTray> weakFactory_{this};
};

}  // namespace zen
