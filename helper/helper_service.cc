#include "helper/helper_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "helper_link/helper_bus_methods.h"
#include "platform/frozen_names.h"
#include "zen_version.h"

namespace zen::helper {
namespace {

constexpr auto& kName = frozen::kHelperBusName;
constexpr auto& kPath = frozen::kHelperObjectPath;
constexpr auto& kInterface = frozen::kHelperInterface;
constexpr char kCallerMismatch[] =
    "com.zentrio.mac.helper.Error.CallerMismatch";
constexpr char kCoreError[] = "com.zentrio.mac.helper.Error.CoreRefused";

// Reads `count` string arguments.
int readStrings(sd_bus_message* call, int count, const char** out = nullptr) {
  // `out` gets pointers into the message's own memory, good just as long as `call` lives. Without
  // `out` the strings are still read, so a missing or wrongly typed one fails.
  for (int i = 0; i < count; ++i) {
    const char* s = nullptr;
    const int r = sd_bus_message_read_basic(call, 's', &s);
    if (r < 0) return r;
    if (out) out[i] = s;
  }
  return 0;
}

}  // namespace

// One reply held back by the test delay. `respond` allocates it with its own reference to the
// call; `sendDelayed` frees it after sending, or `respond` does when the timer cannot be added.
struct HelperService::Delayed {
  HelperService* service;
  BusMessagePtr call;
  Fill fill;
};

int HelperService::sendDelayed(sd_event_source* source, uint64_t,
                               void* userdata) {
  std::unique_ptr<Delayed> delayed(static_cast<Delayed*>(userdata));
  delayed->service->sendReply(delayed->call.get(), delayed->fill);
  sd_event_source_unref(source);
  return 0;
}

TestSwitches TestSwitches::fromEnvironment(std::string build) {
  TestSwitches s;
  s.build = std::move(build);
#ifdef ZEN_DEV_SANDBOX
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
#endif
  return s;
}

UpdateSettings updateSettingsFromEnvironment() {
  UpdateSettings settings;
#ifdef ZEN_DEV_SANDBOX
  if (const char* root = std::getenv("ZENTRIO_ROOT"); root && *root) {
    settings.root = root;
  }
  if (const char* keyring = std::getenv("ZENTRIO_UPDATE_KEYRING")) {
    settings.keyring = keyring;
  }
#endif
  return settings;
}

// The handler of each row of the bus table, in its order: the class that
// guards a call and the signatures it is exported with are the row's.
constexpr HelperService::Method HelperService::kMethods[] = {
    {&helper_bus::kAccess, &HelperService::onAccess},
    {&helper_bus::kTunnelInit, &HelperService::onTunnelInit},
    {&helper_bus::kGetTunnelVersion, &HelperService::onGetTunnelVersion},
    {&helper_bus::kTunnelOn, &HelperService::onIosOn},
    {&helper_bus::kTunnelOff, &HelperService::onIosOff},
    {&helper_bus::kGetStatus, &HelperService::onGetStatus},
    {&helper_bus::kSetHive, &HelperService::onSetHive},
    {&helper_bus::kSetToken, &HelperService::onSetToken},
    {&helper_bus::kSetForce, &HelperService::onSetPair},
    {&helper_bus::kSetRule, &HelperService::onSetPair},
    {&helper_bus::kSetCidrRule, &HelperService::onSetPair},
    {&helper_bus::kResetDNS, &HelperService::onResetDNS},
    {&helper_bus::kGetVersion, &HelperService::onGetVersion},
    {&helper_bus::kExitHelper, &HelperService::onExitHelper},
    {&helper_bus::kInAppUpdate, &HelperService::onInAppUpdate},
};

namespace {

// Every method is open at the bus level: the gate decides who may call.
constexpr uint64_t kOpen = SD_BUS_VTABLE_UNPRIVILEGED;

}  // namespace

HelperService::HelperService(sd_bus* bus, sd_event* event,
                             TestSwitches switches, UpdateSettings updates)
    : bus_(bus),
      event_(event),
      switches_(std::move(switches)),
      gate_(bus, geteuid()),
      core_(geteuid()),
      updates_(event, std::move(updates)) {}

int HelperService::start() {
  // Every method of the bus table has its handler, in the table's order.
  static_assert([] {
    for (size_t i = 0; i < helper_bus::kAll.size(); ++i) {
      if (kMethods[i].bus != helper_bus::kAll[i]) return false;
    }
    return true;
  }());
  // The methods exported are the host's table of them, every one through
  // the gate.
  static const auto kVtable = [] {
    std::array<sd_bus_vtable, std::size(kMethods) + 2> table{};
    table.front() = SD_BUS_VTABLE_START(0);
    for (size_t i = 0; i < std::size(kMethods); ++i) {
      const helper_bus::Method& m = *kMethods[i].bus;
      table[i + 1] = SD_BUS_METHOD(m.member, m.in, m.out, onCall, kOpen);
    }
    table.back() = SD_BUS_VTABLE_END;
    return table;
  }();
  int r = gate_.start();
  sd_bus_slot* slot = nullptr;
  if (r >= 0) {
    r = sd_bus_add_object_vtable(bus_, &slot, kPath, kInterface, kVtable.data(),
                                 this);
  }
  objectSlot_.reset(slot);
  if (r >= 0) r = sd_bus_request_name(bus_, kName, 0);
  return r;
}

int HelperService::onCall(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<HelperService*>(userdata);
  const char* member = sd_bus_message_get_member(m);
  const std::string name = member ? member : "";
  const Method* method = nullptr;
  for (const Method& row : kMethods) {
    if (name == row.bus->member) method = &row;
  }
  // Only the table's methods are exported; anything else is never let
  // through.
  if (!method) {
    return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_ACCESS_DENIED,
                                      "%s is not open to any caller.",
                                      name.c_str());
  }
  const Handler handler = method->handler;
  const helper_bus::Method* bus = method->bus;
  if (const int r = refuseLongArguments(m, *bus); r != 0) return r;
  self->gate_.admit(
      m, bus->cls,
      [self, handler](sd_bus_message* call) { return (self->*handler)(call); },
      bus == &helper_bus::kAccess ? &HelperService::refuseAccess
                                  : &HelperService::refuse,
      // The tunnel's owner as it is when the call is let through.
      [self, bus](sd_bus_message*, uid_t uid) {
        return actionsFor(*bus, self->owner_, uid);
      });
  return 1;
}

// Answers a call with a text longer than any real value at once, before
// it waits for anything; 0 when every text is within its bound.
int HelperService::refuseLongArguments(sd_bus_message* m,
                                       const helper_bus::Method& method) {
  char type = 0;
  for (size_t index = 0; sd_bus_message_peek_type(m, &type, nullptr) > 0;
       ++index) {
    if (type != 's') {
      if (const int r = sd_bus_message_skip(m, nullptr); r < 0) return r;
      continue;
    }
    const char* text = nullptr;
    if (const int r = sd_bus_message_read_basic(m, 's', &text); r < 0) return r;
    const size_t limit = argumentLimit(method, index);
    if (std::strlen(text) > limit) {
      const int r = sd_bus_reply_method_errorf(
          m, SD_BUS_ERROR_INVALID_ARGS,
          "Argument %zu of %s is longer than any real value (at most %zu "
          "bytes).",
          index + 1, method.member, limit);
      return r < 0 ? r : 1;
    }
  }
  if (const int r = sd_bus_message_rewind(m, 1); r < 0) return r;
  return 0;
}

int HelperService::refuse(sd_bus_message* m, const std::string& reason, bool) {
  return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_ACCESS_DENIED, "%s",
                                    reason.c_str());
}

// Access says no with its own answer when polkit refuses; an unknown caller
// is refused like any other call.
int HelperService::refuseAccess(sd_bus_message* m, const std::string& reason,
                                bool byPolkit) {
  if (!byPolkit) return refuse(m, reason, byPolkit);
  // The same `bss` shape that `onAccess` sends: false, the reason, an empty string. The caller
  // gets an ordinary reply, not a bus error.
  return sd_bus_reply_method_return(m, "bss", 0, reason.c_str(), "");
}

// An error at one step skips the rest and is returned; an empty `fill` gives a reply without
// arguments. `exitIfAsked` runs even after a failure, so a lost reply does not keep a helper that
// was told to end.
int HelperService::sendReply(sd_bus_message* call, const Fill& fill) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_return(call, &raw);
  BusMessagePtr reply(raw);
  if (r >= 0 && fill) r = fill(reply.get());
  if (r >= 0) r = sd_bus_send(nullptr, reply.get(), nullptr);
  exitIfAsked();
  return r;
}

// The installer's callback calls this too, which gives an exit held back by an update another try.
void HelperService::exitIfAsked() {
  // An update being installed is finished first: apt is not cut short.
  if (!exitAfterReply_ || updates_.busy()) return;
  // Sending may have merely queued the reply; without the flush it could be lost with the process.
  sd_bus_flush(bus_);
  sd_event_exit(event_, 0);
}

int HelperService::respond(sd_bus_message* call, Fill fill) {
  const uint64_t delay = switches_.delayMs;
  if (delay == 0) {
    const int r = sendReply(call, fill);
    return r < 0 ? r : 1;
  }
  uint64_t now = 0;
  sd_event_now(event_, CLOCK_MONOTONIC, &now);
  // The extra reference keeps the call alive after the handler returns, since the reply is built
  // from it when the timer fires.
  auto* delayed = new Delayed{this, BusMessagePtr(sd_bus_message_ref(call)),
                              std::move(fill)};
  // The timer counts in microseconds, so a delay of 250 milliseconds adds 250000. Accuracy 0
  // selects sd-event's default, so the reply may come slightly later still.
  const int r = sd_event_add_time(event_, nullptr, CLOCK_MONOTONIC,
                                  now + delay * 1000, 0, sendDelayed, delayed);
  if (r < 0) delete delayed;
  return r < 0 ? r : 1;
}

// Called from the handlers, so a call the gate refused does not trigger it. `_exit` runs no
// destructors and flushes nothing: the caller sees the helper vanish without an answer.
void HelperService::maybeExit(sd_bus_message* call) const {
  const char* member = sd_bus_message_get_member(call);
  if (!switches_.exitOn.empty() && member && switches_.exitOn == member) {
    _exit(3);
  }
}

// For methods whose arguments are read and dropped. `strings` has to match the method's bus
// signature: asking for more than the message holds fails.
int HelperService::noValue(sd_bus_message* call, int strings) {
  maybeExit(call);
  if (const int r = readStrings(call, strings); r < 0) return r;
  return respond(call, nullptr);
}

int HelperService::onAccess(sd_bus_message* m) {
  maybeExit(m);
  if (const int r = readStrings(m, 1); r < 0) return r;
  const bool granted = !switches_.refuseAccess;
  return respond(m, [granted](sd_bus_message* reply) {
    return sd_bus_message_append(reply, "bss", granted, "", "");
  });
}

int HelperService::onTunnelInit(sd_bus_message* m) {
  maybeExit(m);
  const char* args[6] = {};
  if (const int r = readStrings(m, 6, args); r < 0) return r;
  const uid_t caller = gate_.uidOf(m).value_or(static_cast<uid_t>(-1));
  if (auto why = core_.init(caller, args[0], args[1], args[2], args[3], args[4],
                            args[5])) {
    return sd_bus_reply_method_errorf(m, kCoreError, "%s", why->c_str());
  }
  return respond(m, nullptr);
}

int HelperService::onGetTunnelVersion(sd_bus_message* m) {
  maybeExit(m);
  const char* core = nullptr;
  if (const int r = readStrings(m, 1, &core); r < 0) return r;
  std::string version;
  const uid_t caller = gate_.uidOf(m).value_or(static_cast<uid_t>(-1));
  if (auto why = core_.version(caller, core, version)) {
    return sd_bus_reply_method_errorf(m, kCoreError, "%s", why->c_str());
  }
  return respond(m, [version](sd_bus_message* reply) {
    return sd_bus_message_append(reply, "s", version.c_str());
  });
}

int HelperService::onIosOn(sd_bus_message* m) {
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
  tunnelUp_ = true;
  // The gate let the call through, so the bus named its user.
  owner_ = gate_.uidOf(m).value_or(0);
  return respond(m, nullptr);
}

int HelperService::onIosOff(sd_bus_message* m) {
  tunnelUp_ = false;
  owner_.reset();
  return noValue(m, 1);
}

int HelperService::onGetStatus(sd_bus_message* m) {
  maybeExit(m);
  // Fixed on arrival: with a delay of 500, an `onIosOff` that runs 100 milliseconds later does not
  // change this answer.
  const bool up = tunnelUp_;
  return respond(m, [up](sd_bus_message* reply) {
    return sd_bus_message_append(reply, "b", up);
  });
}

int HelperService::onSetHive(sd_bus_message* m) { return noValue(m, 8); }
int HelperService::onSetToken(sd_bus_message* m) { return noValue(m, 6); }
int HelperService::onSetPair(sd_bus_message* m) { return noValue(m, 2); }

int HelperService::onResetDNS(sd_bus_message* m) {
  maybeExit(m);
  return respond(m, [](sd_bus_message* reply) {
    return sd_bus_message_append(reply, "b", true);
  });
}

int HelperService::onGetVersion(sd_bus_message* m) {
  maybeExit(m);
  const std::string build = switches_.build;
  return respond(m, [build](sd_bus_message* reply) {
    return sd_bus_message_append(reply, "ss", ZEN_VERSION, build.c_str());
  });
}

int HelperService::onExitHelper(sd_bus_message* m) {
  maybeExit(m);
  // Set before `respond`, because `sendReply` checks it right after sending. Nothing clears it, so
  // later replies check it again while an update holds the exit back.
  exitAfterReply_ = true;
  return respond(m, nullptr);
}

// The process id in the message is only compared with the one the bus
// reports for the caller's connection; both must be known.
int HelperService::onInAppUpdate(sd_bus_message* m) {
  maybeExit(m);
  const char* path = nullptr;
  int32_t processID = 0;
  if (const int r = sd_bus_message_read(m, "si", &path, &processID); r < 0) {
    return r;
  }
  sd_bus_creds* raw = nullptr;
  pid_t callerPid = -1;
  uid_t callerUid = 0;
  const int r = sd_bus_query_sender_creds(
      m, SD_BUS_CREDS_PID | SD_BUS_CREDS_EUID | SD_BUS_CREDS_AUGMENT, &raw);
  BusCredsPtr creds(raw);
  // `r` is tested first because a failed query leaves no credentials for the getters to read. A
  // claim of 4211 passes when the bus also reports 4211; a claim of 4212 or 0 gets the mismatch
  // error.
  if (r < 0 || sd_bus_creds_get_pid(creds.get(), &callerPid) < 0 ||
      sd_bus_creds_get_euid(creds.get(), &callerUid) < 0 || callerPid <= 0 ||
      processID <= 0 || callerPid != processID) {
    return sd_bus_reply_method_errorf(
        m, kCallerMismatch, "The caller is not the process it claims to be.");
  }
  std::shared_ptr<sd_bus_message> call(sd_bus_message_ref(m),
                                       sd_bus_message_unref);
  // The answer goes out when the installation ends, under the failure's own error name if there is
  // one. It bypasses `sendReply`, so the callback calls `exitIfAsked` itself.
  updates_.install(
      path, callerUid, [this, call](std::optional<UpdateError> failure) {
        if (failure) {
          sd_bus_reply_method_errorf(call.get(), failure->name.c_str(), "%s",
                                     failure->message.c_str());
        } else {
          sd_bus_reply_method_return(call.get(), "");
        }
        exitIfAsked();
      });
  return 1;
}

}  // namespace zen::helper
