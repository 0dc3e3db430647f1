#include "linux/gio_notification_center.h"

namespace zen {
namespace {

constexpr char kAppName[] = "Zentrio";

struct NotifyCall {
  std::weak_ptr<std::map<std::string, uint32_t>> shown;
  std::string identifier;
};

void onNotified(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<NotifyCall> call(static_cast<NotifyCall*>(data));
  GVariant* reply =
      g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (!reply) return;
  uint32_t id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  if (auto shown = call->shown.lock()) (*shown)[call->identifier] = id;
}

}  // namespace

GioNotificationCenter::GioNotificationCenter(Log& log,
                                             std::string sessionBusAddress)
    : log_(log), address_(std::move(sessionBusAddress)) {}

GioNotificationCenter::~GioNotificationCenter() {
  if (bus_) g_object_unref(bus_);
}

std::optional<uint32_t> GioNotificationCenter::shownId(
    const std::string& identifier) const {
  const auto it = shown_->find(identifier);
  if (it == shown_->end()) return std::nullopt;
  return it->second;
}

GDBusConnection* GioNotificationCenter::sessionBus(std::string* why) {
  if (bus_) return bus_;
  GError* error = nullptr;
  if (address_.empty()) {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  } else {
    bus_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(
            G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
  }
  if (!bus_) {
    *why = error ? error->message : "unknown error";
    g_clear_error(&error);
  }
  return bus_;
}

void GioNotificationCenter::add(const std::string& identifier,
                                const std::string& title,
                                const std::string& body) {
  GApplication* app = g_application_get_default();
  if (app && g_application_get_is_registered(app)) {
    GNotification* notice = g_notification_new(title.c_str());
    g_notification_set_body(notice, body.c_str());
    g_application_send_notification(app, identifier.c_str(), notice);
    g_object_unref(notice);
    return;
  }
  std::string why;
  GDBusConnection* bus = sessionBus(&why);
  if (!bus) {
    log_.systemLog("notification \"" + identifier +
                   "\" not shown: no session bus (" + why + ")");
    return;
  }
  const auto previous = shown_->find(identifier);
  const uint32_t replaces = previous == shown_->end() ? 0 : previous->second;
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_dbus_connection_call(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", kAppName, replaces, "", title.c_str(),
                    body.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &onNotified,
      new NotifyCall{shown_, identifier});
}

}  // namespace zen
