#include "helper/polkit_authority.h"

#include <time.h>

#include "linux/sd_bus_ptr.h"

namespace zen::helper {
namespace {

constexpr char kPolkitName[] = "org.freedesktop.PolicyKit1";
constexpr char kPolkitPath[] = "/org/freedesktop/PolicyKit1/Authority";
constexpr char kPolkitInterface[] = "org.freedesktop.PolicyKit1.Authority";
constexpr uint32_t kAllowUserInteraction = 1;
// Long enough to spare polkit a round trip per call of a burst, short
// enough that a session that turns inactive loses its rights promptly.
constexpr uint64_t kKeepUsec = 5ull * 1000 * 1000;
// A dialog may be up; without one polkit answers in milliseconds.
constexpr uint64_t kInteractiveTimeoutUsec = 120ull * 1000 * 1000;
constexpr uint64_t kTimeoutUsec = 10ull * 1000 * 1000;
// Bounds memory against a caller that opens connection after connection.
constexpr size_t kMaxKept = 4096;

PolkitAnswer readAnswer(sd_bus_message* reply) {
  if (sd_bus_message_is_method_error(reply, nullptr)) {
    return PolkitAnswer::unreachable;
  }
  int authorized = 0;
  int challenge = 0;
  if (sd_bus_message_enter_container(reply, 'r', "bba{ss}") < 0 ||
      sd_bus_message_read(reply, "bb", &authorized, &challenge) < 0) {
    return PolkitAnswer::unreachable;
  }
  if (authorized) return PolkitAnswer::authorized;
  return challenge ? PolkitAnswer::challenge : PolkitAnswer::notAuthorized;
}

}  // namespace

struct PolkitAuthority::InFlight {
  PolkitAuthority* owner;
  Key key;
  BusSlotPtr slot;
  std::vector<Done> waiting;
};

PolkitAuthority::PolkitAuthority(sd_bus* bus) : bus_(bus) {}

PolkitAuthority::~PolkitAuthority() {
  for (auto& [key, flight] : inFlight_) delete flight;
}

uint64_t PolkitAuthority::now() const {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void PolkitAuthority::check(const std::string& busName,
                            const std::string& action, bool interactive,
                            Done done) {
  Key key{busName, action};
  if (auto it = kept_.find(key); it != kept_.end()) {
    if (it->second.expiresUsec > now()) {
      done(it->second.answer);
      return;
    }
    kept_.erase(it);
  }
  if (auto it = inFlight_.find(key); it != inFlight_.end()) {
    it->second->waiting.push_back(std::move(done));
    return;
  }
  sd_bus_message* raw = nullptr;
  int r =
      sd_bus_message_new_method_call(bus_, &raw, kPolkitName, kPolkitPath,
                                     kPolkitInterface, "CheckAuthorization");
  BusMessagePtr call(raw);
  // The subject is the caller's unique name, never a process id: polkit
  // itself asks the bus who is behind it.
  if (r >= 0) {
    r = sd_bus_message_append(call.get(), "(sa{sv})s", "system-bus-name", 1,
                              "name", "s", busName.c_str(), action.c_str());
  }
  if (r >= 0) r = sd_bus_message_append(call.get(), "a{ss}", 0);
  if (r >= 0) {
    r = sd_bus_message_append(call.get(), "us",
                              interactive ? kAllowUserInteraction : 0u, "");
  }
  if (r >= 0 && interactive) {
    r = sd_bus_message_set_allow_interactive_authorization(call.get(), 1);
  }
  auto* flight = new InFlight{this, key, nullptr, {}};
  flight->waiting.push_back(std::move(done));
  sd_bus_slot* slot = nullptr;
  if (r >= 0) {
    r = sd_bus_call_async(bus_, &slot, call.get(), &PolkitAuthority::onReply,
                          flight,
                          interactive ? kInteractiveTimeoutUsec : kTimeoutUsec);
  }
  if (r < 0) {
    std::vector<Done> waiting = std::move(flight->waiting);
    delete flight;
    for (Done& d : waiting) d(PolkitAnswer::unreachable);
    return;
  }
  flight->slot.reset(slot);
  inFlight_[key] = flight;
}

int PolkitAuthority::onReply(sd_bus_message* reply, void* userdata,
                             sd_bus_error*) {
  auto* flight = static_cast<InFlight*>(userdata);
  flight->owner->finish(flight->key, readAnswer(reply));
  return 0;
}

void PolkitAuthority::finish(Key key, PolkitAnswer answer) {
  auto it = inFlight_.find(key);
  if (it == inFlight_.end()) return;
  InFlight* flight = it->second;
  inFlight_.erase(it);
  std::vector<Done> waiting = std::move(flight->waiting);
  // The slot is released from its own callback; sd-bus holds its own
  // reference while it runs. `key` is a copy: the flight's goes with it.
  delete flight;
  // A failure to reach polkit is not kept: the next call asks again.
  if (answer != PolkitAnswer::unreachable) {
    if (kept_.size() >= kMaxKept) kept_.clear();
    kept_[key] = {answer, now() + kKeepUsec};
  }
  for (Done& d : waiting) d(answer);
}

void PolkitAuthority::forget(const std::string& busName) {
  auto it = kept_.lower_bound({busName, ""});
  while (it != kept_.end() && it->first.first == busName) {
    it = kept_.erase(it);
  }
}

}  // namespace zen::helper
