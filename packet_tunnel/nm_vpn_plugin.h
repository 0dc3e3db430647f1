// NmVpnPlugin: the VPN plug-in object NetworkManager drives
// (org.freedesktop.NetworkManager.VPN.Plugin). A Connect becomes a tun
// interface and a provider running with the connection's start options,
// reported to NetworkManager as its configuration; a Disconnect takes both
// down and ends the loop, also one that comes while the start is still on
// its way. It ends as well when the NetworkManager that runs it leaves the
// bus, and when nothing has asked for a tunnel a while after it started
// (NetworkManager gave up on the activation it was started for). The
// service's loop thread only.
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <optional>
#include <string>

#include "linux/sd_bus_ptr.h"
#include "packet_tunnel/nm_connect_request.h"
#include "packet_tunnel/nm_plugin_interface.h"
#include "packet_tunnel/provider_messages.h"
#include "packet_tunnel/tun_device.h"

namespace zen::nm_vpn {

class NmVpnPlugin {
 public:
  NmVpnPlugin(sd_bus* bus, sd_event* event, ProviderMessages& messages);
  NmVpnPlugin(const NmVpnPlugin&) = delete;
  NmVpnPlugin& operator=(const NmVpnPlugin&) = delete;

  // Exports the object, follows NetworkManager and takes `busName`;
  // negative errno on failure.
  int start(const char* busName);
  // Stops what runs, as Disconnect does, and ends the loop.
  void shutdown();

 private:
  static const sd_bus_vtable kVtable[];

  static int onConnect(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int onNeedSecrets(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int onDisconnect(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int onAcknowledge(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int getState(sd_bus* bus, const char* path, const char* interface,
                      const char* property, sd_bus_message* reply,
                      void* userdata, sd_bus_error* error);
  static int onStartDue(sd_event_source* source, void* userdata);
  static int onManagerChanged(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int onIdle(sd_event_source* source, uint64_t usec, void* userdata);

  int followManager();
  // Ends the service unless a tunnel is asked for within a while.
  void armIdleEnd();

  void startTunnel();
  void fail(PluginFailure reason);
  bool active() const;
  void stop();
  void leave();
  void setState(ServiceState state);

  sd_bus* bus_;
  sd_event* event_;
  std::string busName_;
  ProviderMessages& messages_;
  BusSlotPtr objectSlot_;
  ServiceState state_ = ServiceState::kInit;
  // What the Connect being started asked for, until it has started.
  std::optional<ConnectPlan> plan_;
  EventSourcePtr startSource_;
  EventSourcePtr idleSource_;
  // NetworkManager's unique name when the service started, and the match
  // that hears it leave.
  std::string manager_;
  BusSlotPtr managerSlot_;
  TunDevice tun_;
};

}  // namespace zen::nm_vpn
