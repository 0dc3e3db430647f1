#include "linux/gio_network_monitor.h"

#include <gio/gio.h>

#include "linux/network_interfaces.h"

namespace zen {

GioNetworkMonitor::GioNetworkMonitor()
    : monitor_(g_network_monitor_get_default()) {}

GioNetworkMonitor::~GioNetworkMonitor() { stop(); }

std::vector<NetworkKind> GioNetworkMonitor::current() const {
  if (!g_network_monitor_get_network_available(G_NETWORK_MONITOR(monitor_))) {
    return {};
  }
  return networkKinds({}, interfacesWithRoutableAddress());
}

void GioNetworkMonitor::start(std::function<void()> onChange) {
  stop();
  onChange_ = std::move(onChange);
  handler_ = g_signal_connect(monitor_, "network-changed",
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
