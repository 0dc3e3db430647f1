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

NotificationServer::NotificationServer(const std::string& busAddress)
    : address_(busAddress) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    bus_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(
            G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    guint object = 0;
    guint name = 0;
    if (bus_) {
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
              self->notices_.push_back(notice);
              g_dbus_method_invocation_return_value(
                  invocation, g_variant_new("(u)", notice.id));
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
              g_dbus_method_invocation_return_value(
                  invocation, g_variant_new("(^as)", caps));
            } else {
              g_dbus_method_invocation_return_value(
                  invocation,
                  g_variant_new("(ssss)", "stand-in", "tests", "1", "1.2"));
            }
          },
          nullptr,
          nullptr,
          {}};
      object = g_dbus_connection_register_object(
          bus_, "/org/freedesktop/Notifications", info->interfaces[0], &kTable,
          this, nullptr, nullptr);
      name = g_bus_own_name_on_connection(
          bus_, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
          +[](GDBusConnection*, const gchar*, gpointer data) {
            auto* self = static_cast<NotificationServer*>(data);
            std::lock_guard lock(self->mutex_);
            self->serving_ = true;
          },
          nullptr, this, nullptr);
    }
    g_main_loop_run(loop_);
    if (name) g_bus_unown_name(name);
    if (object) g_dbus_connection_unregister_object(bus_, object);
    if (bus_) {
      g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    g_dbus_node_info_unref(info);
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
  });
}

NotificationServer::~NotificationServer() {
  g_main_loop_quit(loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

bool NotificationServer::serving() const {
  std::lock_guard lock(mutex_);
  return serving_;
}

std::vector<NotificationServer::Notice> NotificationServer::notices() const {
  std::lock_guard lock(mutex_);
  return notices_;
}

std::vector<uint32_t> NotificationServer::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void NotificationServer::invoke(uint32_t id, const std::string& actionKey) {
  // Emitted on the serving thread, where the connection lives.
  struct Click {
    NotificationServer* self;
    uint32_t id;
    std::string key;
  };
  g_main_context_invoke_full(
      context_, G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto* click = static_cast<Click*>(data);
        g_dbus_connection_emit_signal(
            click->self->bus_, nullptr, "/org/freedesktop/Notifications",
            "org.freedesktop.Notifications", "ActionInvoked",
            g_variant_new("(us)", click->id, click->key.c_str()), nullptr);
        return G_SOURCE_REMOVE;
      },
      new Click{this, id, actionKey},
      +[](gpointer data) { delete static_cast<Click*>(data); });
}

}  // namespace zen::testing
