#include "tests/ui/bus_service.h"

#include <memory>

namespace zen::testing {

BusService::BusService(const std::string& address, const char* introspectionXml,
                       const char* path, const char* name,
                       const GDBusInterfaceVTable* vtable, void* data)
    : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  thread_ = std::thread([=, this] {
    g_main_context_push_thread_default(context_);
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(
            G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* info =
        g_dbus_node_info_new_for_xml(introspectionXml, nullptr);
    guint object = 0;
    guint owner = 0;
    if (bus_ && info) {
      object = g_dbus_connection_register_object(
          bus_, path, info->interfaces[0], vtable, data, nullptr, nullptr);
      owner = g_bus_own_name_on_connection(
          bus_, name, G_BUS_NAME_OWNER_FLAGS_NONE,
          +[](GDBusConnection*, const gchar*, gpointer self) {
            static_cast<BusService*>(self)->owned_ = true;
          },
          nullptr, this, nullptr);
    }
    g_main_loop_run(loop_);
    if (owner) g_bus_unown_name(owner);
    if (object) g_dbus_connection_unregister_object(bus_, object);
    if (bus_) {
      g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    if (info) g_dbus_node_info_unref(info);
    // What the connection still holds for this context goes before it.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
  });
}

BusService::~BusService() {
  g_main_loop_quit(loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void BusService::run(std::function<void(GDBusConnection*)> task) {
  struct Task {
    BusService* self;
    std::function<void(GDBusConnection*)> run;
  };
  g_main_context_invoke_full(
      context_, G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto* task = static_cast<Task*>(data);
        if (task->self->bus_) task->run(task->self->bus_);
        return G_SOURCE_REMOVE;
      },
      new Task{this, std::move(task)},
      +[](gpointer data) { delete static_cast<Task*>(data); });
}

}  // namespace zen::testing
