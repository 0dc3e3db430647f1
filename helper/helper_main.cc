// The privileged helper daemon: exports the helper protocol on the system bus
// under "com.zentrio.mac.helper" and keeps the tunnel state it is told. It
// moves no packets. Started by D-Bus activation; one thread, one event loop.
// `--install ROOT` installs this program under ROOT instead.
//
// Test switches are read only when ZEN_HELPER_TEST_BUS=1 is in the
// environment, which only a test bus's activation environment sets:
//   ZEN_HELPER_TEST_DELAY_MS   delay every reply by this many milliseconds
//   ZEN_HELPER_TEST_REFUSE     answer Access with false
//   ZEN_HELPER_TEST_BUILD      report this build from GetVersion
//   ZEN_HELPER_TEST_EXIT_ON    die, without replying, when this method arrives
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "helper/install_self.h"

namespace {

constexpr char kName[] = "com.zentrio.mac.helper";
constexpr char kPath[] = "/com/zentrio/mac/helper";
constexpr char kInterface[] = "com.zentrio.mac.helper.ZENHelperProtocol";
constexpr char kUpdateError[] = "com.zentrio.mac.helper.Error.InAppUpdate";

struct Switches {
  uint64_t delayMs = 0;
  bool refuseAccess = false;
  std::string build = ZEN_HELPER_BUILD;
  std::string exitOn;

  static Switches fromEnvironment() {
    Switches s;
    const char* testBus = std::getenv("ZEN_HELPER_TEST_BUS");
    if (!testBus || std::strcmp(testBus, "1") != 0) return s;
    if (const char* v = std::getenv("ZEN_HELPER_TEST_DELAY_MS")) {
      s.delayMs = std::strtoull(v, nullptr, 10);
    }
    if (const char* v = std::getenv("ZEN_HELPER_TEST_REFUSE")) {
      s.refuseAccess = std::strcmp(v, "1") == 0;
    }
    if (const char* v = std::getenv("ZEN_HELPER_TEST_BUILD")) s.build = v;
    if (const char* v = std::getenv("ZEN_HELPER_TEST_EXIT_ON")) s.exitOn = v;
    return s;
  }
};

struct Helper {
  Switches switches;
  sd_event* event = nullptr;
  bool tunnelUp = false;
  bool initialised = false;
  bool exitAfterReply = false;
};

Helper gHelper;

// Appends a reply's out-arguments; returns a negative errno on failure.
using Fill = std::function<int(sd_bus_message*)>;

int sendReply(sd_bus_message* call, const Fill& fill) {
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(call, &reply);
  if (r >= 0 && fill) r = fill(reply);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  if (gHelper.exitAfterReply) {
    sd_bus_flush(sd_bus_message_get_bus(call));
    sd_event_exit(gHelper.event, 0);
  }
  return r;
}

struct Delayed {
  sd_bus_message* call;
  Fill fill;
};

int sendDelayed(sd_event_source* source, uint64_t, void* userdata) {
  auto* delayed = static_cast<Delayed*>(userdata);
  sendReply(delayed->call, delayed->fill);
  sd_bus_message_unref(delayed->call);
  delete delayed;
  sd_event_source_unref(source);
  return 0;
}

// Answers now, or after the test delay. Returns 1: the call is handled.
int respond(sd_bus_message* call, Fill fill) {
  const uint64_t delay = gHelper.switches.delayMs;
  if (delay == 0) {
    sendReply(call, fill);
    return 1;
  }
  uint64_t now = 0;
  sd_event_now(gHelper.event, CLOCK_MONOTONIC, &now);
  auto* delayed = new Delayed{sd_bus_message_ref(call), std::move(fill)};
  sd_event_add_time(gHelper.event, nullptr, CLOCK_MONOTONIC, now + delay * 1000,
                    0, sendDelayed, delayed);
  return 1;
}

// Dies mid-call when the test asks for it.
void maybeExit(sd_bus_message* call) {
  const char* member = sd_bus_message_get_member(call);
  if (!gHelper.switches.exitOn.empty() && member &&
      gHelper.switches.exitOn == member) {
    _exit(3);
  }
}

// Reads `count` string arguments; the first is the core path.
int readStrings(sd_bus_message* call, int count) {
  for (int i = 0; i < count; ++i) {
    const char* s = nullptr;
    const int r = sd_bus_message_read_basic(call, 's', &s);
    if (r < 0) return r;
  }
  return 0;
}

int noValue(sd_bus_message* call, int strings) {
  maybeExit(call);
  if (const int r = readStrings(call, strings); r < 0) return r;
  return respond(call, nullptr);
}

int onAccess(sd_bus_message* m, void*, sd_bus_error*) {
  maybeExit(m);
  if (const int r = readStrings(m, 1); r < 0) return r;
  const bool granted = !gHelper.switches.refuseAccess;
  return respond(m, [granted](sd_bus_message* reply) {
    return sd_bus_message_append(reply, "bss", granted, "", "");
  });
}

int onTunnelInit(sd_bus_message* m, void*, sd_bus_error*) {
  gHelper.initialised = true;
  return noValue(m, 6);
}

int onGetTunnelVersion(sd_bus_message* m, void*, sd_bus_error*) {
  maybeExit(m);
  if (const int r = readStrings(m, 1); r < 0) return r;
  return respond(m, [](sd_bus_message* reply) {
    return sd_bus_message_append(reply, "s",
                                 "zentrio-helper " ZEN_HELPER_VERSION);
  });
}

int onIosOn(sd_bus_message* m, void*, sd_bus_error*) {
  maybeExit(m);
  const char* core = nullptr;
  const char* tls = nullptr;
  const char* dns = nullptr;
  int useProxy = 0;
  if (const int r =
          sd_bus_message_read(m, "sssb", &core, &tls, &dns, &useProxy);
      r < 0) {
    return r;
  }
  gHelper.tunnelUp = true;
  return respond(m, nullptr);
}

int onIosOff(sd_bus_message* m, void*, sd_bus_error*) {
  gHelper.tunnelUp = false;
  return noValue(m, 1);
}

int onGetStatus(sd_bus_message* m, void*, sd_bus_error*) {
  maybeExit(m);
  const bool up = gHelper.tunnelUp;
  return respond(m, [up](sd_bus_message* reply) {
    return sd_bus_message_append(reply, "b", up);
  });
}

int onSetHive(sd_bus_message* m, void*, sd_bus_error*) { return noValue(m, 8); }
int onSetToken(sd_bus_message* m, void*, sd_bus_error*) {
  return noValue(m, 6);
}
int onSetPair(sd_bus_message* m, void*, sd_bus_error*) { return noValue(m, 2); }

int onResetDNS(sd_bus_message* m, void*, sd_bus_error*) {
  maybeExit(m);
  return respond(m, [](sd_bus_message* reply) {
    return sd_bus_message_append(reply, "b", true);
  });
}

int onGetVersion(sd_bus_message* m, void*, sd_bus_error*) {
  maybeExit(m);
  const std::string build = gHelper.switches.build;
  return respond(m, [build](sd_bus_message* reply) {
    return sd_bus_message_append(reply, "ss", ZEN_HELPER_VERSION,
                                 build.c_str());
  });
}

int onExitHelper(sd_bus_message* m, void*, sd_bus_error*) {
  maybeExit(m);
  gHelper.exitAfterReply = true;
  return respond(m, nullptr);
}

// The process id in the message is checked against the one the bus reports
// for the caller's connection; it is never trusted alone.
int onInAppUpdate(sd_bus_message* m, void*, sd_bus_error* error) {
  maybeExit(m);
  const char* path = nullptr;
  int32_t processID = 0;
  if (const int r = sd_bus_message_read(m, "si", &path, &processID); r < 0) {
    return r;
  }
  sd_bus_creds* creds = nullptr;
  pid_t callerPid = -1;
  if (sd_bus_query_sender_creds(m, SD_BUS_CREDS_PID, &creds) >= 0) {
    sd_bus_creds_get_pid(creds, &callerPid);
  }
  sd_bus_creds_unref(creds);
  if (callerPid != processID) {
    return sd_bus_error_set(error, kUpdateError,
                            "The caller is not the process it claims to be.");
  }
  struct stat info {};
  if (path[0] != '/' || stat(path, &info) != 0 || !S_ISREG(info.st_mode)) {
    return sd_bus_error_set(error, kUpdateError,
                            "The installer could not be opened.");
  }
  // This stand-in checks the installer and reports success; installing
  // packages is the production helper's job.
  return respond(m, nullptr);
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Access", "s", "bss", onAccess, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("TunnelInit", "ssssss", "", onTunnelInit,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetTunnelVersion", "s", "s", onGetTunnelVersion,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("IosOn", "sssb", "", onIosOn, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("IosOff", "s", "", onIosOff, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetStatus", "", "b", onGetStatus,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetHive", "ssssssss", "", onSetHive,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetToken", "ssssss", "", onSetToken,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetForce", "ss", "", onSetPair, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetRule", "ss", "", onSetPair, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetCidrRule", "ss", "", onSetPair,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ResetDNS", "", "b", onResetDNS, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetVersion", "", "ss", onGetVersion,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ExitHelper", "", "", onExitHelper,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("InAppUpdate", "si", "", onInAppUpdate,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

int fail(const char* what, int r) {
  std::fprintf(stderr, "helper: %s: %s\n", what, std::strerror(-r));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--install") == 0) {
    return installSelf(argv[2]);
  }
  gHelper.switches = Switches::fromEnvironment();
  sd_bus* bus = nullptr;
  int r = sd_event_default(&gHelper.event);
  if (r < 0) return fail("event loop", r);
  r = sd_bus_open_system(&bus);
  if (r < 0) return fail("system bus", r);
  r = sd_bus_add_object_vtable(bus, nullptr, kPath, kInterface, kVtable,
                               nullptr);
  if (r < 0) return fail("export", r);
  r = sd_bus_request_name(bus, kName, 0);
  if (r < 0) return fail("name", r);
  r = sd_bus_attach_event(bus, gHelper.event, SD_EVENT_PRIORITY_NORMAL);
  if (r < 0) return fail("attach", r);
  r = sd_event_loop(gHelper.event);
  sd_bus_flush_close_unref(bus);
  sd_event_unref(gHelper.event);
  return r < 0 ? fail("loop", r) : 0;
}
