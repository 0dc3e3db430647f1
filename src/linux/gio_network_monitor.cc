#include "linux/gio_network_monitor.h"

#include <gio/gio.h>

#include "linux/network_interfaces.h"

namespace zen {

GioNetworkMonitor::GioNetworkMonitor() = default;

GioNetworkMonitor::~GioNetworkMonitor() { stop(); }

void* GioNetworkMonitor::monitor() const {
  // Made when first asked for, not at the host's start: GIO's monitor opens
  // its netlink socket, or asks NetworkManager over the system bus.
  if (!monitor_) monitor_ = g_network_monitor_get_default();
  return monitor_;
}

std::vector<NetworkKind> GioNetworkMonitor::current() const {
  if (!g_network_monitor_get_network_available(G_NETWORK_MONITOR(monitor()))) {
    return {};
  }
  return networkKinds({}, interfacesWithRoutableAddress());
}

void GioNetworkMonitor::start(std::function<void()> onChange) {
  stop();
  onChange_ = std::move(onChange);
  handler_ = g_signal_connect(monitor(), "network-changed",
                              G_CALLBACK(onNetworkChanged), this);
}

void GioNetworkMonitor::stop() {
  if (handler_ != 0) g_signal_handler_disconnect(monitor_, handler_);
  handler_ = 0;
  onChange_ = nullptr;
}

void GioNetworkMonitor::onNetworkChanged(void*, int, void* self) {
  // A copy: the observer may stop the monitor from inside its call.
  auto onChange = static_cast<GioNetworkMonitor*>(self)->onChange_;
  if (onChange) onChange();
}

}  // namespace zen
