// zentrio-vpn-service: NetworkManager's VPN plug-in service for the
// packet-tunnel provider, beside PacketTunnel in the plug-in's folder.
// NetworkManager starts it as root (the name file's program=, without
// arguments) and waits for its bus name on the system bus;
// `--bus-name NAME` takes another name. One thread, one event loop. It ends
// after Disconnect or on SIGTERM or SIGINT (status 0), or with its bus (1).
#include <signal.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include "linux/sd_bus_ptr.h"
#include "packet_tunnel/nm_vpn_names.h"
#include "packet_tunnel/nm_vpn_plugin.h"
#include "packet_tunnel/provider_messages.h"

namespace {

int fail(const char* what, int r) {
  std::fprintf(stderr, "zentrio-vpn-service: %s: %s\n", what,
               std::strerror(-r));
  return 1;
}

int onStopSignal(sd_event_source*, const signalfd_siginfo*, void* userdata) {
  static_cast<zen::nm_vpn::NmVpnPlugin*>(userdata)->shutdown();
  return 0;
}

int run(const char* busName) {
  sd_event* rawEvent = nullptr;
  int r = sd_event_default(&rawEvent);
  zen::EventPtr event(rawEvent);
  if (r < 0) return fail("event loop", r);
  sd_bus* rawBus = nullptr;
  r = sd_bus_open_system(&rawBus);
  zen::BusPtr bus(rawBus);
  if (r < 0) return fail("system bus", r);
  // Without its bus NetworkManager cannot reach the service: it ends too.
  r = sd_bus_set_exit_on_disconnect(bus.get(), 1);
  if (r >= 0) {
    r = sd_bus_attach_event(bus.get(), event.get(), SD_EVENT_PRIORITY_NORMAL);
  }
  if (r < 0) return fail("attach the bus", r);
  zen::nm_vpn::ProviderMessages messages(bus.get(), event.get());
  zen::nm_vpn::NmVpnPlugin plugin(bus.get(), event.get(), messages);
  r = messages.start();
  if (r < 0) return fail("export the message object", r);
  for (int signal : {SIGTERM, SIGINT}) {
    r = sd_event_add_signal(event.get(), nullptr, signal, &onStopSignal,
                            &plugin);
    if (r < 0) return fail("signals", r);
  }
  r = plugin.start(busName);
  if (r < 0) return fail(busName, r);
  r = sd_event_loop(event.get());
  return r < 0 ? fail("loop", r) : r;
}

}  // namespace

int main(int argc, char** argv) {
  const char* busName = zen::nm_vpn::kServiceType;
  if (argc == 3 && std::strcmp(argv[1], "--bus-name") == 0) {
    busName = argv[2];
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: %s [--bus-name NAME]\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  // Heard through the loop instead.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  // What escapes (memory exhausted) ends the service with a line instead of
  // an abort; NetworkManager sees its name go.
  try {
    return run(busName);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zentrio-vpn-service ended: %s\n", e.what());
    return 1;
  }
}
