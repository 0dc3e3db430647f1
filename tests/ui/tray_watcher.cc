#include "tests/ui/tray_watcher.h"

#include <stdexcept>

namespace zen::testing {

namespace {

constexpr char kWatcherXml[] = R"xml(<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
 </interface>
</node>)xml";

// Goes depth first, each parent ahead of its children, so the list keeps the order on screen. The
// caller passes -1 for the invisible root, which is thereby left out, and the top level gets depth
// 0.
void flattenLayout(GVariant* layout, int depth,
                   std::vector<TrayWatcher::Entry>* out) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(layout, "(i@a{sv}@av)", &id, &props, &children);
  if (depth >= 0) {
    TrayWatcher::Entry entry;
    entry.id = id;
    entry.depth = depth;
    const gchar* text = nullptr;
    // dbusmenu omits properties that have their default value, so a missing type means "standard"
    // and, below, a missing "enabled" means enabled.
    entry.type =
        g_variant_lookup(props, "type", "&s", &text) ? text : "standard";
    if (g_variant_lookup(props, "label", "&s", &text)) {
      // A pair of underscores yields one: "a__b" becomes "a_b". Looking at c[1] stays in bounds,
      // as the last character is followed by the terminator.
      for (const char* c = text; *c; ++c) {
        if (*c == '_' && c[1] == '_') ++c;
        entry.label += *c;
      }
    }
    gboolean enabled = TRUE;
    g_variant_lookup(props, "enabled", "b", &enabled);
    entry.enabled = enabled;
    gint32 toggle = 0;
    // Without a toggle-type the state stays at the entry's -2; with one but no state it is -1, so
    // the two can be told apart.
    if (g_variant_lookup(props, "toggle-type", "&s", &text)) {
      entry.toggleState =
          g_variant_lookup(props, "toggle-state", "i", &toggle) ? toggle : -1;
    }
    out->push_back(entry);
  }
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  GVariant* child = nullptr;
  // "v" unwraps the child's variant and returns a new reference, released after the recursion.
  while (g_variant_iter_next(&iter, "v", &child)) {
    flattenLayout(child, depth + 1, out);
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
}

}  // namespace

TrayWatcher::TrayWatcher(const std::string& busAddress) : address_(busAddress) {
  GError* error = nullptr;
  // A connection of its own, not GLib's shared one, so it follows the address given. The message
  // bus flag makes it register with the bus and get a unique name.
  client_ = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(
          G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!client_) {
    // Copied first, because freeing the error frees its message.
    const std::string why = error->message;
    g_error_free(error);
    throw std::runtime_error("the watcher's bus: " + why);
  }
  static const GDBusInterfaceVTable kTable = {
      +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
          const gchar* method, GVariant* parameters,
          GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<TrayWatcher*>(data);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
          const gchar* service = nullptr;
          // From sender ":1.7", the argument "/Tray" is kept as ":1.7 /Tray", and "org.a.Item" as
          // "org.a.Item /StatusNotifierItem". firstItem() relies on that one space.
          g_variant_get(parameters, "(&s)", &service);
          // A path names an object of the caller; a name, its default
          // object.
          const std::string item =
              service[0] == '/' ? std::string(sender) + " " + service
                                : std::string(service) + " /StatusNotifierItem";
          std::lock_guard lock(self->mutex_);
          self->registered_.push_back(item);
        }
        // A host registration also ends here, acknowledged but not recorded.
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*,
          const gchar* property, GError**, gpointer data) -> GVariant* {
        auto* self = static_cast<TrayWatcher*>(data);
        if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) {
          return g_variant_new_boolean(TRUE);
        }
        if (g_strcmp0(property, "ProtocolVersion") == 0) {
          return g_variant_new_int32(0);
        }
        // Only the list of items is left, as GDBus turns away properties the XML does not declare.
        // The lock is held to the end because the pointers collected here belong to registered_;
        // the variant copies the strings.
        std::lock_guard lock(self->mutex_);
        std::vector<const gchar*> items;
        for (const auto& item : self->registered_) {
          items.push_back(item.c_str());
        }
        return g_variant_new_strv(items.data(),
                                  static_cast<gssize>(items.size()));
      },
      nullptr,
      {}};
  service_ = std::make_unique<BusService>(
      busAddress, kWatcherXml, "/StatusNotifierWatcher",
      "org.kde.StatusNotifierWatcher", &kTable, this);
}

TrayWatcher::~TrayWatcher() {
  // Stopped first, since its handlers use this object.
  service_.reset();
  g_object_unref(client_);
}

bool TrayWatcher::serving() const { return service_->owned(); }

std::vector<std::string> TrayWatcher::registered() const {
  std::lock_guard lock(mutex_);
  return registered_;
}

std::optional<std::pair<std::string, std::string>> TrayWatcher::firstItem()
    const {
  std::lock_guard lock(mutex_);
  if (registered_.empty()) return std::nullopt;
  const std::string& item = registered_.front();
  // Bus names contain no spaces, so the first one is the separator.
  const size_t space = item.find(' ');
  return std::make_pair(item.substr(0, space), item.substr(space + 1));
}

GVariant* TrayWatcher::callSync(const std::string& path, const char* interface,
                                const char* method, GVariant* parameters) {
  const auto item = firstItem();
  if (!item) {
    if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
    return nullptr;
  }
  return g_dbus_connection_call_sync(
      client_, item->first.c_str(),
      path.empty() ? item->second.c_str() : path.c_str(), interface, method,
      parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, kHangLimitMs, nullptr,
      nullptr);
}

std::string TrayWatcher::property(const std::string& name) {
  GVariant* reply = callSync(
      "", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()));
  if (!reply) return "";
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // FALSE leaves out type annotations; a string still has its quotes, so callers compare with 'x'
  // and not x.
  gchar* text = g_variant_print(value, FALSE);
  std::string out = text;
  g_free(text);
  g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

std::string TrayWatcher::iconPixmaps() {
  GVariant* reply = callSync(
      "", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconPixmap"));
  if (!reply) return "";
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string out;
  GVariantIter iter;
  g_variant_iter_init(&iter, value);
  gint32 width = 0, height = 0;
  GVariant* bytes = nullptr;
  // Each array of bytes comes as a new reference. At four bytes a pixel, a 22 by 22 icon adds
  // "22x22:1936".
  while (g_variant_iter_next(&iter, "(ii@ay)", &width, &height, &bytes)) {
    if (!out.empty()) out += ",";
    out += std::to_string(width) + "x" + std::to_string(height) + ":" +
           std::to_string(g_variant_n_children(bytes));
    g_variant_unref(bytes);
  }
  g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

std::vector<TrayWatcher::Entry> TrayWatcher::menu() {
  std::string path = property("Menu");
  // Printed as objectpath '/MenuBar'.
  const size_t open = path.find('\'');
  if (open == std::string::npos) return {};
  // Takes what lies between the first and last quote, whatever precedes it. For '/MenuBar' the
  // quotes are at 0 and 9, so 8 characters are kept.
  path = path.substr(open + 1, path.rfind('\'') - open - 1);
  const char* none[] = {nullptr};
  // Parent 0 is the root, depth -1 asks for all levels, and an empty list of names asks for all
  // properties.
  GVariant* reply = callSync(path, "com.canonical.dbusmenu", "GetLayout",
                             g_variant_new("(ii^as)", 0, -1, none));
  if (!reply) return {};
  guint32 revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
  std::vector<Entry> entries;
  flattenLayout(layout, -1, &entries);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return entries;
}

std::vector<std::string> TrayWatcher::labels() {
  std::vector<std::string> out;
  for (const Entry& entry : menu()) {
    // Submenu entries are passed over; menu() has them.
    if (entry.depth != 0) continue;
    if (entry.type == "separator") {
      out.push_back("-");
    } else {
      out.push_back(entry.enabled ? entry.label : "(" + entry.label + ")");
    }
  }
  return out;
}

// Matches at any depth, disabled entries included. The menu is read first, so the id sent is the
// item's current one. True means that the item answered the event, not that its effect is
// finished.
bool TrayWatcher::click(const std::string& label) {
  for (const Entry& entry : menu()) {
    if (entry.label != label) continue;
    GVariant* reply = callSync("/MenuBar", "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", entry.id, "clicked",
                                             g_variant_new_int32(0), 0u));
    if (reply) g_variant_unref(reply);
    // Only compares the pointer, which is no longer valid to follow after the unref.
    return reply != nullptr;
  }
  return false;
}

bool TrayWatcher::callItem(const std::string& method) {
  GVariant* reply = callSync("", "org.kde.StatusNotifierItem", method.c_str(),
                             g_variant_new("(ii)", 0, 0));
  if (reply) g_variant_unref(reply);
  return reply != nullptr;
}

bool TrayWatcher::aboutToShow() {
  GVariant* reply = callSync("/MenuBar", "com.canonical.dbusmenu",
                             "AboutToShow", g_variant_new("(i)", 0));
  if (reply) g_variant_unref(reply);
  return reply != nullptr;
}

}  // namespace zen::testing
