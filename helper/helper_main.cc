// The privileged helper daemon: exports the helper protocol on the system bus
// under "com.zentrio.mac.helper" for the callers polkit allows. Started by
// D-Bus activation; one thread, one event loop; ends with its bus.
// `--install ROOT` installs this program under ROOT instead.
#include <signal.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <cstdio>
#include <cstring>

#include "helper/helper_service.h"
#include "helper/install_self.h"
#include "linux/sd_bus_ptr.h"
#include "zen_version.h"

namespace {

int fail(const char* what, int r) {
  std::fprintf(stderr, "helper: %s: %s\n", what, std::strerror(-r));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--install") == 0) {
    return installSelf(argv[2]);
  }
  // Children (the update's tools) are heard through the loop.
  sigset_t children;
  sigemptyset(&children);
  sigaddset(&children, SIGCHLD);
  sigprocmask(SIG_BLOCK, &children, nullptr);
  sd_event* rawEvent = nullptr;
  int r = sd_event_default(&rawEvent);
  zen::EventPtr event(rawEvent);
  if (r < 0) return fail("event loop", r);
  sd_bus* rawBus = nullptr;
  r = sd_bus_open_system(&rawBus);
  zen::BusPtr bus(rawBus);
  if (r < 0) return fail("system bus", r);
  // Without its bus nobody can reach the helper: it ends with it.
  r = sd_bus_set_exit_on_disconnect(bus.get(), 1);
  if (r < 0) return fail("exit on disconnect", r);
  r = sd_bus_attach_event(bus.get(), event.get(), SD_EVENT_PRIORITY_NORMAL);
  if (r < 0) return fail("attach", r);
  zen::helper::HelperService service(
      bus.get(), event.get(),
      zen::helper::TestSwitches::fromEnvironment(ZEN_VERSION),
      zen::helper::updateSettingsFromEnvironment());
  r = service.start();
  if (r < 0) return fail("export", r);
  r = sd_event_loop(event.get());
  return r < 0 ? fail("loop", r) : 0;
}
