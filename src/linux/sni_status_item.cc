/*
 * Puts a tray icon and its menu on the session D-Bus and answers the panel's calls for them. The
 * answers come from state that show() replaces: the look, its icon as ready-made pixels, and the
 * menu flattened into nodes_, where an index is the menu id. The first show() also exports the two
 * objects and starts waiting for a watcher; signals then tell the panel what to read again through
 * the property getters and GetLayout. Clicks travel the other way, from onItemCall and onMenuCall
 * to the stored callbacks. No lock guards the state, so all of it has to stay on the main thread.
 */
#include "linux/sni_status_item.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace zen {

namespace {

constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kMenuInterface[] = "com.canonical.dbusmenu";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";

// GDBus checks incoming calls against this text before a handler runs, and replies and property
// values are expected to have the types given here. A changed signature therefore has to be
// changed in the matching g_variant_get and g_variant_new formats below as well.
constexpr char kIntrospection[] = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="XAyatanaLabel" type="s" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i"/><arg name="y" type="i"/></method>
  <method name="Activate"><arg name="x" type="i"/><arg name="y" type="i"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i"/><arg name="y" type="i"/></method>
  <method name="Scroll"><arg name="delta" type="i"/><arg name="orientation" type="s"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
  <signal name="XAyatanaNewLabel"><arg name="label" type="s"/><arg name="guide" type="s"/></signal>
 </interface>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg name="parentId" type="i" direction="in"/>
   <arg name="recursionDepth" type="i" direction="in"/>
   <arg name="propertyNames" type="as" direction="in"/>
   <arg name="revision" type="u" direction="out"/>
   <arg name="layout" type="(ia{sv}av)" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg name="ids" type="ai" direction="in"/>
   <arg name="propertyNames" type="as" direction="in"/>
   <arg name="properties" type="a(ia{sv})" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg name="id" type="i" direction="in"/>
   <arg name="name" type="s" direction="in"/>
   <arg name="value" type="v" direction="out"/>
  </method>
  <method name="Event">
   <arg name="id" type="i" direction="in"/>
   <arg name="eventId" type="s" direction="in"/>
   <arg name="data" type="v" direction="in"/>
   <arg name="timestamp" type="u" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg name="events" type="a(isvu)" direction="in"/>
   <arg name="idErrors" type="ai" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg name="id" type="i" direction="in"/>
   <arg name="needUpdate" type="b" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg name="ids" type="ai" direction="in"/>
   <arg name="updatesNeeded" type="ai" direction="out"/>
   <arg name="idErrors" type="ai" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg name="updatedProps" type="a(ia{sv})"/>
   <arg name="removedProps" type="a(ias)"/>
  </signal>
  <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
  <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
 </interface>
</node>)xml";

// The largest icon sent as pixels; a larger image is scaled down to it.
constexpr int kLargestIcon = 128;

GVariant* emptyPixmaps() {
  // The element type is spelled out because an array without elements has nothing to infer it
  // from. The result is floating, so whoever stores it must sink it.
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

// The image as the item protocol carries pixels: ARGB32, network order.
GVariant* pixmapsOf(GdkPixbuf* image) {
  // This gives a new pixbuf with four bytes a pixel even if the image already had alpha. The loops
  // below count on that layout, and the function has its own reference to drop while the caller
  // keeps `image`.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(image, FALSE, 0, 0, 0);
  const int width = gdk_pixbuf_get_width(rgba);
  const int height = gdk_pixbuf_get_height(rgba);
  if (width > kLargestIcon || height > kLargestIcon) {
    const double scale =
        static_cast<double>(kLargestIcon) / std::max(width, height);
    // An image of 512 x 256 gets scale 0.25 and becomes 128 x 64. At 512 x 2 the height would come
    // to 0.5 and be cut to 0, which is no valid size, so each side is kept at 1 or more.
    GdkPixbuf* smaller = gdk_pixbuf_scale_simple(
        rgba, std::max(1, static_cast<int>(width * scale)),
        std::max(1, static_cast<int>(height * scale)), GDK_INTERP_BILINEAR);
    g_object_unref(rgba);
    rgba = smaller;
  }
  const int w = gdk_pixbuf_get_width(rgba);
  const int h = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  // The output is packed at w * 4 bytes a row, while a source row takes `stride` bytes and may end
  // in padding; hence the separate arithmetic for p and out. The casts widen before multiplying,
  // so the products are not computed in int.
  std::string argb(static_cast<size_t>(w) * h * 4, '\0');
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const guchar* p = pixels + static_cast<ptrdiff_t>(y) * stride +
                        static_cast<ptrdiff_t>(x) * 4;
      char* out = argb.data() + (static_cast<size_t>(y) * w + x) * 4;
      // Alpha moves from last to first. Writing single bytes gives the same order on any machine:
      // R, G, B, A of 10, 20, 30, 255 goes out as 255, 10, 20, 30.
      out[0] = static_cast<char>(p[3]);
      out[1] = static_cast<char>(p[0]);
      out[2] = static_cast<char>(p[1]);
      out[3] = static_cast<char>(p[2]);
    }
  }
  g_object_unref(rgba);
  // The array copies the bytes, so argb may go at return. Each floating variant is taken over by
  // the one built around it, which leaves a single floating value for the caller.
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(),
                                              argb.size(), 1);
  GVariant* one = g_variant_new("(ii@ay)", w, h, bytes);
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &one, 1);
}

// The look's image, if it names one that loads; the reason otherwise.
GdkPixbuf* imageOf(const StatusItemLook& look, std::string* why) {
  // The embedded PNG goes before the file, and a PNG that fails is not followed by a try at the
  // file. A look with neither gives null and leaves *why untouched, which is how show() tells "no
  // image" from "does not load". The caller owns the image returned.
  GError* error = nullptr;
  GdkPixbuf* image = nullptr;
  if (!look.iconPngBase64.empty()) {
    gsize size = 0;
    guchar* bytes = g_base64_decode(look.iconPngBase64.c_str(), &size);
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    // Closing finishes the decoding, so its result counts as much as that of the write: data that
    // is cut off can pass the write and fail at the close.
    if (gdk_pixbuf_loader_write(loader, bytes, size, &error) &&
        gdk_pixbuf_loader_close(loader, &error)) {
      image = gdk_pixbuf_loader_get_pixbuf(loader);
      // The pixbuf belongs to the loader, so it needs a reference of its own before the loader is
      // released.
      if (image) g_object_ref(image);
    } else {
      // A loader has to be closed before its last reference goes. The first error is already held,
      // so no second one is asked for.
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    g_free(bytes);
  } else if (!look.iconFile.empty()) {
    image = gdk_pixbuf_new_from_file(look.iconFile.c_str(), &error);
  }
  if (error) {
    *why = error->message;
    g_error_free(error);
  }
  return image;
}

// A label as dbusmenu reads one: an underscore marks a mnemonic, so a
// literal one is doubled.
std::string menuLabel(const std::string& text) {
  // For example, "a_b" becomes "a__b", which the panel shows as "a_b" with no mnemonic.
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// Numbers the items depth first, each before its submenu. With A holding B and C, followed by D,
// the ids are A 1, B 2, C 3, D 4; the root's children are 1 and 4, and A's are 2 and 3. The parent
// node must already be in `nodes`. It is passed as an index because push_back may move the nodes
// and leave a reference dangling.
void flatten(std::vector<StatusMenuItem> items, int parent,
             std::vector<SniStatusItem::Node>* nodes) {
  for (StatusMenuItem& item : items) {
    const int id = static_cast<int>(nodes->size());
    (*nodes)[parent].children.push_back(id);
    // Taken out before the item itself is moved, so the stored node has no submenu and `children`
    // is the only record of the tree.
    std::vector<StatusMenuItem> submenu = std::move(item.submenu);
    nodes->push_back({std::move(item), {}});
    flatten(std::move(submenu), id, nodes);
  }
}

bool wanted(const std::vector<std::string>& names, const char* name) {
  // In dbusmenu an empty list of names asks for all properties, not for none.
  return names.empty() ||
         std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<std::string> stringsOf(GVariant* strv) {
  std::vector<std::string> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, strv);
  // "&s" lends a pointer into the variant; emplace_back copies the text, so the result outlives
  // strv.
  const gchar* name = nullptr;
  while (g_variant_iter_next(&iter, "&s", &name)) out.emplace_back(name);
  return out;
}

GDBusNodeInfo* introspection() {
  // Parsed on first use and kept for the life of the process, since the interface infos looked up
  // in it point into it.
  static GDBusNodeInfo* info =
      g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return info;
}

}  // namespace

SniStatusItem::SniStatusItem(Log& log, std::string id, std::string title)
    : log_(log), id_(std::move(id)), title_(std::move(title)) {
  // The root exists from the start, so id 0 is valid even before the first show().
  nodes_.push_back({});
  // Sinking makes this an owned reference. As pixmaps_ is never null from here on, show() and the
  // destructor can release it without a test.
  pixmaps_ = g_variant_ref_sink(emptyPixmaps());
}

SniStatusItem::~SniStatusItem() {
  // A registration call may still be waiting with a pointer to this object. Cancelling makes it
  // end with the cancelled error, the one case in which its callback leaves that pointer alone.
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
  // The watch and both exported objects also hold a bare `this`, so they have to end here. An id
  // of 0 means that step was never reached or failed.
  if (watch_) g_bus_unwatch_name(watch_);
  if (bus_) {
    if (itemObject_) g_dbus_connection_unregister_object(bus_, itemObject_);
    if (menuObject_) g_dbus_connection_unregister_object(bus_, menuObject_);
    g_object_unref(bus_);
  }
  g_variant_unref(pixmaps_);
}

void SniStatusItem::setEvents(Events events) { events_ = std::move(events); }

void SniStatusItem::show(const StatusItemLook& look,
                         std::vector<StatusMenuItem> menu) {
  // Compared before look_ is overwritten below. An unchanged icon is not decoded again, and a file
  // counts by its path alone: new content under the same path is not loaded.
  const bool newIcon = look.iconPngBase64 != look_.iconPngBase64 ||
                       look.iconFile != look_.iconFile ||
                       look.iconName != look_.iconName;
  const bool newToolTip = look.toolTip != look_.toolTip;
  const bool newLabel = look.title != look_.title;
  if (newIcon) {
    std::string why;
    GdkPixbuf* image = imageOf(look, &why);
    // No image named and an image that fails both end in the empty array; only the failure leaves
    // a reason to log.
    GVariant* pixmaps = image ? pixmapsOf(image) : emptyPixmaps();
    if (image) g_object_unref(image);
    if (!why.empty()) log_.systemLog("tray: the icon does not load: " + why);
    g_variant_unref(pixmaps_);
    pixmaps_ = g_variant_ref_sink(pixmaps);
  }
  // The state is replaced before the export and the signals, because both lead the panel to read
  // it back.
  look_ = look;
  // flatten() needs the root in place. Ids are handed out anew on each call, so an id from an
  // earlier layout may now stand for another item.
  nodes_.assign(1, Node{});
  flatten(std::move(menu), 0, &nodes_);
  // Raised on every show(), whether or not the menu differs. The same number goes out with
  // LayoutUpdated and GetLayout, so the panel can tell if the layout it holds is older.
  ++revision_;
  if (!exportOnce()) return;
  if (newIcon) emit(kStatusItemPath, kItemInterface, "NewIcon", nullptr);
  if (newToolTip) emit(kStatusItemPath, kItemInterface, "NewToolTip", nullptr);
  if (newLabel) {
    emit(kStatusItemPath, kItemInterface, "XAyatanaNewLabel",
         g_variant_new("(ss)", look_.title.c_str(), ""));
  }
  // Parent 0 declares the whole tree changed. Emitting consumes the floating parameters, so
  // nothing is released here.
  emit(kStatusMenuPath, kMenuInterface, "LayoutUpdated",
       g_variant_new("(ui)", revision_, 0));
}

bool SniStatusItem::exportOnce() {
  // The bus is looked for once in the object's life. Without one, the first call logs the reason
  // and later calls return false in silence.
  if (tried_) return bus_ != nullptr;
  tried_ = true;
  GError* error = nullptr;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus_) {
    log_.systemLog(std::string("tray: no session bus: ") + error->message);
    g_error_free(error);
    return false;
  }
  // The null third entry is the property setter; all properties in the introspection data are
  // read-only.
  static const GDBusInterfaceVTable kItemTable = {
      &SniStatusItem::onItemCall, &SniStatusItem::onItemGet, nullptr, {}};
  static const GDBusInterfaceVTable kMenuTable = {
      &SniStatusItem::onMenuCall, &SniStatusItem::onMenuGet, nullptr, {}};
  itemObject_ = g_dbus_connection_register_object(
      bus_, kStatusItemPath,
      g_dbus_node_info_lookup_interface(introspection(), kItemInterface),
      &kItemTable, this, nullptr, &error);
  if (itemObject_) {
    menuObject_ = g_dbus_connection_register_object(
        bus_, kStatusMenuPath,
        g_dbus_node_info_lookup_interface(introspection(), kMenuInterface),
        &kMenuTable, this, nullptr, &error);
  }
  // The menu is registered only after the item succeeded, so menuObject_ is 0 if either step
  // failed. One test covers both, and `error` is set in each case.
  if (!menuObject_) {
    log_.systemLog(std::string("tray: the item is not exported: ") +
                   error->message);
    g_error_free(error);
    return false;
  }
  // Each watcher that appears (the panel starting, or starting again) gets
  // the item.
  watch_ = g_bus_watch_name_on_connection(
      bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        // Called from the main loop, also for a watcher that was there all along, so the
        // registration goes out after exportOnce() has returned.
        static_cast<SniStatusItem*>(self)->registerWithWatcher();
      },
      nullptr, this, nullptr);
  return true;
}

void SniStatusItem::registerWithWatcher() {
  // Returns without waiting; the lambda gets the outcome later. The watcher's name doubles as its
  // interface name. No well-known bus name is requested for this connection, so the argument is
  // the item's object path. The -1 selects the default timeout.
  g_dbus_connection_call(
      bus_, kWatcherName, kWatcherPath, kWatcherName,
      "RegisterStatusNotifierItem", g_variant_new("(s)", kStatusItemPath),
      nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable_,
      +[](GObject* source, GAsyncResult* result, gpointer self) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(
            G_DBUS_CONNECTION(source), result, &error);
        if (reply) {
          g_variant_unref(reply);
          return;
        }
        // Cancelled: the item is gone. Otherwise it lives on, and the next
        // watcher gets it.
        if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
          static_cast<SniStatusItem*>(self)->log_.systemLog(
              std::string("tray: the panel refused the item: ") +
              error->message);
        }
        g_error_free(error);
      },
      this);
}

void SniStatusItem::emit(const char* path, const char* interface,
                         const char* signal, GVariant* parameters) {
  g_dbus_connection_emit_signal(bus_, nullptr, path, interface, signal,
                                parameters, nullptr);
}

GVariant* SniStatusItem::itemProperty(const char* name) {
  // Title is the fixed text from the constructor, whereas the label and the tooltip's text come
  // from the latest look. That is why show() has signals for those two and none for the title.
  const std::string_view n = name;
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string(id_.c_str());
  if (n == "Title") return g_variant_new_string(title_.c_str());
  if (n == "Status") return g_variant_new_string("Active");
  if (n == "WindowId") return g_variant_new_int32(0);
  if (n == "Menu") return g_variant_new_object_path(kStatusMenuPath);
  if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (n == "IconName") {
    // Pixels, when the look has an image, win over a theme name.
    const bool image = !look_.iconPngBase64.empty() || !look_.iconFile.empty();
    return g_variant_new_string(image ? "" : look_.iconName.c_str());
  }
  // GDBus releases the value it is given. pixmaps_ is not floating, so without the extra reference
  // each read would use up the one this object holds.
  if (n == "IconPixmap") return g_variant_ref(pixmaps_);
  if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") {
    return emptyPixmaps();
  }
  if (n == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", "", emptyPixmaps(), title_.c_str(),
                         look_.toolTip.c_str());
  }
  if (n == "XAyatanaLabel") return g_variant_new_string(look_.title.c_str());
  // GDBus turns away names missing from the introspection data, so only listed string properties
  // get here. A new property of another type needs its own line above.
  return g_variant_new_string("");  // the other names and paths: none
}

GVariant* SniStatusItem::nodeProperties(int id,
                                        const std::vector<std::string>& names) {
  // Builds a floating a{sv} for one node, whose id must be in range. Properties at their protocol
  // default are left out: an enabled item has no "enabled" entry.
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  auto add = [&](const char* name, GVariant* value) {
    if (wanted(names, name)) {
      g_variant_builder_add(&props, "{sv}", name, value);
    } else {
      // An unwanted value is still floating. Sinking it and dropping that reference frees it;
      // otherwise it would leak.
      g_variant_unref(g_variant_ref_sink(value));
    }
  };
  const Node& node = nodes_[id];
  // The root always counts as a submenu, and so does an item of that type while it is still empty,
  // so the panel can open it.
  if (id == 0 || !node.children.empty() ||
      node.item.type == StatusMenuItem::Type::kSubmenu) {
    add("children-display", g_variant_new_string("submenu"));
  }
  if (id != 0) {
    const StatusMenuItem& item = node.item;
    if (item.type == StatusMenuItem::Type::kSeparator) {
      add("type", g_variant_new_string("separator"));
    } else {
      add("label", g_variant_new_string(menuLabel(item.label).c_str()));
    }
    if (!item.enabled) add("enabled", g_variant_new_boolean(FALSE));
    if (item.type == StatusMenuItem::Type::kCheckbox) {
      add("toggle-type", g_variant_new_string("checkmark"));
      // A checkbox whose `checked` holds no value sends -1, the protocol's indeterminate state;
      // the dereference is reached only when there is a value.
      add("toggle-state",
          g_variant_new_int32(!item.checked ? -1 : (*item.checked ? 1 : 0)));
    }
  }
  return g_variant_builder_end(&props);
}

GVariant* SniStatusItem::layout(int id, int depth,
                                const std::vector<std::string>& names) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  // Depth 0 gives the node alone and 1 adds its direct children. A depth of -1 only moves further
  // from 0 on the way down, so the recursion ends at the leaves and returns the whole tree.
  if (depth != 0) {
    for (int child : nodes_[id].children) {
      g_variant_builder_add(&children, "v", layout(child, depth - 1, names));
    }
  }
  // Passing the builder by address ends it and takes its content, so it must not be used
  // afterwards. The result is floating and goes into the parent's array or the reply.
  return g_variant_new("(i@a{sv}av)", id, nodeProperties(id, names), &children);
}

void SniStatusItem::menuEvent(int id, const char* event) {
  // Other events, such as hovering or opening, are accepted and do nothing. The id is not checked
  // here; the caller must have done so.
  if (std::strcmp(event, "clicked") != 0) return;
  const StatusMenuItem& item = nodes_[id].item;
  // The panel may send a click for a disabled item or one without an action, such as a separator;
  // neither runs anything.
  if (!item.enabled || !item.onClick) return;
  // A copy: the click may replace the menu, and this item with it.
  std::function<void()> click = item.onClick;
  click();
}

void SniStatusItem::onItemCall(GDBusConnection*, const gchar*, const gchar*,
                               const gchar*, const gchar* method, GVariant*,
                               GDBusMethodInvocation* invocation,
                               gpointer self) {
  auto* item = static_cast<SniStatusItem*>(self);
  // Every method gets the same empty reply, including Scroll and SecondaryActivate, which trigger
  // nothing. The coordinates are not passed on.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // Each after the answer: what it runs may take a while.
  const std::string_view name = method;
  if (name == "Activate" && item->events_.activate) {
    item->events_.activate();
  } else if (name == "ContextMenu" && item->events_.contextMenu) {
    item->events_.contextMenu();
  }
}

GVariant* SniStatusItem::onItemGet(GDBusConnection*, const gchar*, const gchar*,
                                   const gchar*, const gchar* name, GError**,
                                   gpointer self) {
  return static_cast<SniStatusItem*>(self)->itemProperty(name);
}

void SniStatusItem::onMenuCall(GDBusConnection*, const gchar*, const gchar*,
                               const gchar*, const gchar* method,
                               GVariant* parameters,
                               GDBusMethodInvocation* invocation,
                               gpointer self) {
  auto* menu = static_cast<SniStatusItem*>(self);
  const int count = static_cast<int>(menu->nodes_.size());
  // The range check that layout() and nodeProperties() leave to their caller: with 5 nodes, ids 0
  // to 4 pass while -1 and 5 do not.
  auto known = [count](int id) { return id >= 0 && id < count; };
  // An invocation may be answered only once and is given up by the answer, so the branches return
  // straight after calling this.
  auto unknown = [invocation](int id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                          G_DBUS_ERROR_INVALID_ARGS,
                                          "no menu item %d", id);
  };
  const std::string_view name = method;
  if (name == "GetLayout") {
    gint32 parent = 0, depth = 0;
    GVariant* names = nullptr;
    // "@as" hands over a reference. It is dropped before the id check, so the early return has
    // nothing left to release.
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
    const std::vector<std::string> wantedNames = stringsOf(names);
    g_variant_unref(names);
    if (!known(parent)) return unknown(parent);
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u@(ia{sv}av))", menu->revision_,
                                  menu->layout(parent, depth, wantedNames)));
  } else if (name == "GetGroupProperties") {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(parameters, "(@ai@as)", &ids, &names);
    const std::vector<std::string> wantedNames = stringsOf(names);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    gsize n = 0;
    // The list points into ids without copying, so ids is released only after the loop.
    const auto* list = static_cast<const gint32*>(
        g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
    for (gsize i = 0; i < n; ++i) {
      // An unknown id is left out of the answer instead of failing the call for the others.
      if (!known(list[i])) continue;
      g_variant_builder_add(&out, "(i@a{sv})", list[i],
                            menu->nodeProperties(list[i], wantedNames));
    }
    g_variant_unref(ids);
    g_variant_unref(names);
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
  } else if (name == "GetProperty") {
    gint32 id = 0;
    const gchar* property = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &property);
    if (!known(id)) return unknown(id);
    GVariant* props = menu->nodeProperties(id, {property});
    // The lookup returns a reference of its own, so the value survives the release of props on the
    // next line.
    GVariant* value = g_variant_lookup_value(props, property, nullptr);
    g_variant_unref(g_variant_ref_sink(props));
    if (!value) {
      return g_dbus_method_invocation_return_error(
          invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
          "menu item %d has no property %s", id, property);
    }
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(v)", value));
    // The reply holds its own reference by now, because a value that is not floating is
    // referenced, not taken over.
    g_variant_unref(value);
  } else if (name == "Event") {
    gint32 id = 0;
    const gchar* event = nullptr;
    g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
    if (!known(id)) return unknown(id);
    // The event name points into the parameters, which belong to the invocation and may be freed
    // by the answer; the click needs it after that.
    const std::string what = event;
    g_dbus_method_invocation_return_value(invocation, nullptr);
    menu->menuEvent(id, what.c_str());
  } else if (name == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(parameters, "(a(isvu))", &events);
    // The reply has to list the unknown ids, so all events are read, and their names copied,
    // before the answer is sent and the first click runs.
    std::vector<std::pair<int, std::string>> todo;
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    const gchar* event = nullptr;
    while (
        g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
      if (known(id)) {
        todo.emplace_back(id, event);
      } else {
        g_variant_builder_add(&errors, "i", id);
      }
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    for (const auto& [which, what] : todo) menu->menuEvent(which, what.c_str());
  } else if (name == "AboutToShow") {
    gint32 id = 0;
    g_variant_get(parameters, "(i)", &id);
    if (!known(id)) return unknown(id);
    // The menu as it stands is current; a change comes as LayoutUpdated.
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(b)", FALSE));
    // Only the root opening is reported, not a submenu. The answer is already out, so a slow
    // callback does not hold up the panel.
    if (id == 0 && menu->events_.menuOpening) menu->events_.menuOpening();
  } else if (name == "AboutToShowGroup") {
    g_dbus_method_invocation_return_value(
        invocation,
        g_variant_new("(@ai@ai)",
                      g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                      g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                          G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "no method %s", method);
  }
}

GVariant* SniStatusItem::onMenuGet(GDBusConnection*, const gchar*, const gchar*,
                                   const gchar*, const gchar* name, GError**,
                                   gpointer) {
  const std::string_view n = name;
  if (n == "Version") return g_variant_new_uint32(3);
  if (n == "TextDirection") return g_variant_new_string("ltr");
  if (n == "Status") return g_variant_new_string("normal");
  // The introspection data gives this property type "as", so having none means an empty string
  // array, not an empty string.
  return g_variant_new_strv(nullptr, 0);  // IconThemePath
}

}  // namespace zen
