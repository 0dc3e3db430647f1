#include "linux/desktop_notification_center.h"

#include <cerrno>
#include <cstring>

namespace zen {
namespace {

constexpr char kAppName[] = "Zentrio";
// Lets the desktop attribute the notice to the application's entry.
constexpr char kDesktopEntry[] = "com.zentrio.app";

// What a Notify call still waiting for its reply needs.
struct NotifyCall {
  std::weak_ptr<std::map<std::string, uint32_t>> shown;
  std::string identifier;
};

int onNotified(sd_bus_message* reply, void* data, sd_bus_error*) {
  auto* call = static_cast<NotifyCall*>(data);
  uint32_t id = 0;
  if (!sd_bus_message_is_method_error(reply, nullptr) &&
      sd_bus_message_read(reply, "u", &id) > 0) {
    if (auto shown = call->shown.lock()) (*shown)[call->identifier] = id;
  }
  return 0;
}

void freeCall(void* data) { delete static_cast<NotifyCall*>(data); }

}  // namespace

DesktopNotificationCenter::DesktopNotificationCenter(
    Log& log, std::string sessionBusAddress, GMainContext* context)
    : log_(log),
      address_(std::move(sessionBusAddress)),
      context_(context ? context : g_main_context_get_thread_default()) {}

DesktopNotificationCenter::~DesktopNotificationCenter() {
  source_.reset();  // before the bus closes under it
}

std::optional<uint32_t> DesktopNotificationCenter::shownId(
    const std::string& identifier) const {
  const auto it = shown_->find(identifier);
  if (it == shown_->end()) return std::nullopt;
  return it->second;
}

sd_bus* DesktopNotificationCenter::sessionBus(std::string* why) {
  if (bus_) return bus_.get();
  sd_bus* bus = nullptr;
  int r;
  if (address_.empty()) {
    r = sd_bus_open_user(&bus);
  } else {
    r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, address_.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
  }
  if (r < 0) {
    sd_bus_flush_close_unref(bus);
    *why = std::strerror(-r);
    return nullptr;
  }
  bus_.reset(bus);
  source_ = std::make_unique<SdBusSource>(bus, context_);
  return bus;
}

void DesktopNotificationCenter::add(const std::string& identifier,
                                    const std::string& title,
                                    const std::string& body) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  std::string why;
  sd_bus* bus = sessionBus(&why);
  if (!bus) {
    log_.systemLog("notification \"" + identifier +
                   "\" not shown: no session bus (" + why + ")");
    return;
  }
  const auto previous = shown_->find(identifier);
  const uint32_t replaces = previous == shown_->end() ? 0 : previous->second;
  sd_bus_message* raw = nullptr;
  int r =
      sd_bus_message_new_method_call(bus, &raw, "org.freedesktop.Notifications",
                                     "/org/freedesktop/Notifications",
                                     "org.freedesktop.Notifications", "Notify");
  BusMessagePtr m(raw);
  if (r >= 0) {
    r = sd_bus_message_append(m.get(), "susss", kAppName, replaces, "",
                              title.c_str(), body.c_str());
  }
  if (r >= 0) r = sd_bus_message_append(m.get(), "as", 0);
  if (r >= 0) {
    r = sd_bus_message_append(m.get(), "a{sv}", 1, "desktop-entry", "s",
                              kDesktopEntry);
  }
  if (r >= 0) r = sd_bus_message_append(m.get(), "i", -1);
  sd_bus_slot* slot = nullptr;
  auto* call = new NotifyCall{shown_, identifier};
  if (r >= 0) r = sd_bus_call_async(bus, &slot, m.get(), onNotified, call, 0);
  if (r < 0) {
    delete call;
    log_.systemLog("notification \"" + identifier +
                   "\" not shown: " + std::strerror(-r));
    return;
  }
  // The slot frees the call's record with it: after the reply, or when the
  // bus closes first.
  sd_bus_slot_set_destroy_callback(slot, freeCall);
  sd_bus_slot_set_floating(slot, 1);
  sd_bus_slot_unref(slot);
}

}  // namespace zen
