#include "shell/host_tray.h"

#include <chrono>
#include <utility>

#include "platform/log.h"
#include "vpn_channel/helper_backend.h"
#include "vpn_channel/vpn_plugin.h"

namespace zen {

using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodReply;

namespace {

constexpr int kSwitchChecks = 30;
constexpr std::chrono::seconds kSwitchCheckInterval{1};

struct TunnelLook {
  const char* label;
  const char* iconName;
};

TunnelLook lookOf(HostTray::Tunnel tunnel) {
  switch (tunnel) {
    case HostTray::Tunnel::kConnected:
      return {"Connected", "network-vpn-symbolic"};
    case HostTray::Tunnel::kDisconnected:
      return {"Disconnected", "network-vpn-disconnected-symbolic"};
    case HostTray::Tunnel::kConnecting:
      return {"Connecting…", "network-vpn-acquiring-symbolic"};
    case HostTray::Tunnel::kDisconnecting:
      return {"Disconnecting…", "network-vpn-acquiring-symbolic"};
    case HostTray::Tunnel::kUnknown:
      break;
  }
  return {"Status unknown", "network-vpn-disabled-symbolic"};
}

StatusMenuItem entry(std::string label, std::function<void()> onClick,
                     bool enabled = true) {
  StatusMenuItem item;
  item.label = std::move(label);
  item.enabled = enabled;
  item.onClick = std::move(onClick);
  return item;
}

// The tunnel as "get_status" answers it: a flag, or nothing when the
// back-end could not tell.
HostTray::Tunnel tunnelOf(const MethodReply& reply) {
  const auto* value = std::get_if<EncodableValue>(&reply);
  const bool* up = value ? value->getIf<bool>() : nullptr;
  if (!up) return HostTray::Tunnel::kUnknown;
  return *up ? HostTray::Tunnel::kConnected : HostTray::Tunnel::kDisconnected;
}

StatusMenuItem separator() {
  StatusMenuItem item;
  item.type = StatusMenuItem::Type::kSeparator;
  return item;
}

}  // namespace

HostTray::HostTray(StatusItem& item, VPNPlugin& vpn, MainQueue& mainQueue,
                   Actions actions)
    : item_(item),
      vpn_(vpn),
      mainQueue_(mainQueue),
      actions_(std::move(actions)) {}

void HostTray::start() {
  const WeakPtr<HostTray> weak = weakFactory_.getWeakPtr();
  item_.setEvents({
      .activate =
          [weak] {
            HostTray* self = weak.get();
            if (!self) return;
            // While the interface has an icon there, its clicks are the
            // interface's, as on a Mac; otherwise a click shows the window.
            if (self->interface_ && self->interface_->onActivate) {
              self->interface_->onActivate();
            } else {
              self->actions_.showWindow();
            }
          },
      .contextMenu =
          [weak] {
            HostTray* self = weak.get();
            if (self && self->interface_ && self->interface_->onContextMenu) {
              self->interface_->onContextMenu();
            }
          },
      .menuOpening = bindWeak(weak, &HostTray::refreshStatus),
  });
  vpn_.watchTraffic({
      .answered =
          [weak](const std::string& method, const MethodReply& answer) {
            if (HostTray* self = weak.get()) self->learn(method, answer);
          },
      .hostCalled =
          [weak](const std::string& method) {
            HostTray* self = weak.get();
            // The running tunnel lost its helper: what runs now is unknown.
            if (self && method == kHelperUnavailableMethod) {
              self->show(Tunnel::kUnknown);
            }
          },
  });
  vpn_.state().vpn->setStatusListener([weak](VPNStatus status) {
    if (HostTray* self = weak.get()) self->learnStatus(status);
  });
  render();
}

HostTray::~HostTray() {
  vpn_.watchTraffic({});
  vpn_.state().vpn->setStatusListener(nullptr);
}

void HostTray::setInterfacePart(std::optional<Part> part) {
  interface_ = std::move(part);
  render();
}

bool HostTray::statusAsksNothing() {
  if (vpn_.backend().isExtension()) return true;
  HelperBackend* helper = vpn_.helperBackend();
  return helper && helper->link().state() != HelperLink::State::none;
}

void HostTray::refreshStatus() {
  // A switch under way reports its own end.
  if (switching()) return;
  if (!statusAsksNothing()) return;
  // The answer comes through the channel's traffic, as the interface's do.
  callVpn("get_status", {}, nullptr);
}

void HostTray::learn(const std::string& method, const MethodReply& answer) {
  const auto* value = std::get_if<EncodableValue>(&answer);
  if (method == "get_status") {
    // A switch under way follows the state itself until it ends.
    if (!switching()) show(tunnelOf(answer));
  } else if (method == "on") {
    const auto* code = value ? value->getIf<std::string>() : nullptr;
    if (!code || *code != "0") {
      show(Tunnel::kUnknown);
    } else if (!switching()) {
      // The start went out: the helper runs the tunnel now; a provider
      // reports when it is up.
      show(vpn_.backend().isExtension() ? Tunnel::kConnecting
                                        : Tunnel::kConnected);
    }
  } else if (method == "off" && !switching()) {
    show(value ? Tunnel::kDisconnected : Tunnel::kUnknown);
  }
}

void HostTray::learnStatus(VPNStatus status) {
  switch (status) {
    case VPNStatus::kConnected:
      show(Tunnel::kConnected);
      break;
    case VPNStatus::kConnecting:
    case VPNStatus::kReasserting:
      show(Tunnel::kConnecting);
      break;
    case VPNStatus::kDisconnecting:
      show(Tunnel::kDisconnecting);
      break;
    case VPNStatus::kDisconnected:
    case VPNStatus::kInvalid:
      show(Tunnel::kDisconnected);
      break;
  }
}

void HostTray::show(Tunnel tunnel) {
  if (tunnel == tunnel_) return;
  tunnel_ = tunnel;
  render();
}

void HostTray::turn(bool on) {
  switching_ = true;
  tunnel_ = on ? Tunnel::kConnecting : Tunnel::kDisconnecting;
  render();
  EncodableValue arguments;
  if (on) {
    // The interface's modes of this session, so that the tray's "Connect"
    // starts the tunnel as the interface's last "on" would.
    const VPNPluginState& state = vpn_.state();
    EncodableMap modes;
    if (state.tlsMode) modes.set("tlsMode", *state.tlsMode);
    if (state.dnsMode) modes.set("dnsMode", *state.dnsMode);
    if (state.useProxy) modes.set("useProxy", "1");
    arguments = std::move(modes);
  }
  callVpn(
      on ? "on" : "off", std::move(arguments),
      [this, on](const MethodReply& reply) {
        // "on" answers a code, "0" when the start went out; "off"
        // answers nothing. The code only: a message may quote what the
        // helper said.
        std::string failure;
        if (const auto* error = std::get_if<engine::MethodError>(&reply)) {
          failure = error->code;
        } else if (const auto* value = std::get_if<EncodableValue>(&reply)) {
          const auto* code = value->getIf<std::string>();
          if (on && code && *code != "0") failure = *code;
        }
        Log* log = vpn_.platform().log;
        if (!failure.empty() && log) {
          log->systemLog(std::string("tray: ") + (on ? "on" : "off") +
                         " failed: " + failure);
        }
        if (failure.empty()) {
          followSwitch(on, kSwitchChecks);
        } else {
          switching_ = false;
          show(Tunnel::kUnknown);
          refreshStatus();
        }
      });
}

void HostTray::followSwitch(bool on, int checksLeft) {
  // The tunnel comes up or goes down after the call answers: the state is
  // asked each second until it is there, for a bounded while.
  callVpn("get_status", {}, [this, on, checksLeft](const MethodReply& reply) {
    const Tunnel now = tunnelOf(reply);
    const Tunnel wanted = on ? Tunnel::kConnected : Tunnel::kDisconnected;
    if (now == wanted || checksLeft <= 1) {
      switching_ = false;
      tunnel_ = now;
      render();
      return;
    }
    mainQueue_.postAfter(kSwitchCheckInterval,
                         bindWeak(weakFactory_.getWeakPtr(),
                                  &HostTray::followSwitch, on, checksLeft - 1));
  });
}

void HostTray::callVpn(const char* method, EncodableValue arguments,
                       std::function<void(const MethodReply&)> done) {
  const WeakPtr<HostTray> weak = weakFactory_.getWeakPtr();
  MainQueue* queue = &mainQueue_;
  auto sink = [weak, queue, done = std::move(done)](MethodReply reply) mutable {
    // Answers may come from the helper's thread: act on the main queue.
    queue->post([weak, done = std::move(done), reply = std::move(reply)] {
      if (weak.get() && done) done(reply);
    });
  };
  vpn_.handleMethodCall(
      {method, std::move(arguments)},
      std::make_unique<engine::MethodResult>(method, std::move(sink)));
}

void HostTray::render() {
  const TunnelLook tunnel = lookOf(tunnel_);
  std::vector<StatusMenuItem> menu;
  StatusItemLook look;
  if (interface_) {
    look = interface_->look;
    menu = interface_->menu;
    if (!menu.empty()) menu.push_back(separator());
  } else {
    look.iconName = tunnel.iconName;
    look.toolTip = std::string("Zentrio: ") + tunnel.label;
  }
  const WeakPtr<HostTray> weak = weakFactory_.getWeakPtr();
  menu.push_back(entry("Show window", [weak] {
    if (HostTray* self = weak.get()) self->actions_.showWindow();
  }));
  menu.push_back(separator());
  menu.push_back(entry(tunnel.label, nullptr, false));
  const bool switching =
      tunnel_ == Tunnel::kConnecting || tunnel_ == Tunnel::kDisconnecting;
  const bool connected = tunnel_ == Tunnel::kConnected;
  menu.push_back(entry(connected ? "Disconnect" : "Connect",
                       bindWeak(weak, &HostTray::turn, !connected),
                       !switching));
  menu.push_back(separator());
  menu.push_back(entry("Quit", [weak] {
    if (HostTray* self = weak.get()) self->actions_.quit();
  }));
  item_.show(look, std::move(menu));
}

}  // namespace zen
