#include "tests/ui/notification_server.h"

namespace zen::testing {

namespace {

constexpr char kXml[] = R"xml(<node>
 <interface name="org.freedesktop.Notifications">
  <method name="Notify">
   <arg type="s" direction="in"/><arg type="u" direction="in"/>
   <arg type="s" direction="in"/><arg type="s" direction="in"/>
   <arg type="s" direction="in"/><arg type="as" direction="in"/>
   <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
   <arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
   <arg type="s" direction="out"/><arg type="s" direction="out"/>
   <arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
 </interface>
</node>)xml";

}  // namespace

NotificationServer::NotificationServer(const std::string& busAddress) {
  static const GDBusInterfaceVTable kTable = {
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*,
          const gchar* method, GVariant* parameters,
          GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<NotificationServer*>(data);
        const std::string_view m = method;
        if (m == "Notify") {
          const gchar *app, *icon, *summary, *body;
          guint32 replaces = 0;
          GVariantIter* actions = nullptr;
          g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces,
                        &icon, &summary, &body, &actions, nullptr, nullptr);
          Notice notice{0, app, summary, body, {}};
          const gchar* action = nullptr;
          while (g_variant_iter_next(actions, "&s", &action)) {
            notice.actions.emplace_back(action);
          }
          g_variant_iter_free(actions);
          std::lock_guard lock(self->mutex_);
          notice.id = replaces ? replaces : self->nextId_++;
          // Answered before it is seen: a test that sees the notice knows
          // its id is on the way to the sender.
          g_dbus_method_invocation_return_value(
              invocation, g_variant_new("(u)", notice.id));
          self->notices_.push_back(notice);
        } else if (m == "CloseNotification") {
          guint32 id = 0;
          g_variant_get(parameters, "(u)", &id);
          {
            std::lock_guard lock(self->mutex_);
            self->closed_.push_back(id);
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        } else if (m == "GetCapabilities") {
          const gchar* caps[] = {"actions", "body", nullptr};
          g_dbus_method_invocation_return_value(invocation,
                                                g_variant_new("(^as)", caps));
        } else {
          g_dbus_method_invocation_return_value(
              invocation,
              g_variant_new("(ssss)", "stand-in", "tests", "1", "1.2"));
        }
      },
      nullptr,
      nullptr,
      {}};
  service_ = std::make_unique<BusService>(
      busAddress, kXml, "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", &kTable, this);
}

NotificationServer::~NotificationServer() { service_.reset(); }

bool NotificationServer::serving() const { return service_->owned(); }

std::vector<NotificationServer::Notice> NotificationServer::notices() const {
  std::lock_guard lock(mutex_);
  return notices_;
}

std::vector<uint32_t> NotificationServer::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void NotificationServer::invoke(uint32_t id, const std::string& actionKey) {
  service_->run([id, actionKey](GDBusConnection* bus) {
    g_dbus_connection_emit_signal(
        bus, nullptr, "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "ActionInvoked",
        g_variant_new("(us)", id, actionKey.c_str()), nullptr);
  });
}

}  // namespace zen::testing
