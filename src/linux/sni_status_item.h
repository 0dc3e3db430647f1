// SniStatusItem: the tray item as desktops on Linux show one: a
// StatusNotifierItem object on the session bus, registered with the
// panel's StatusNotifierWatcher (again each time a watcher appears), and
// its menu over the dbusmenu protocol. Main thread (the one iterating the
// default main context).
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/status_item.h"

namespace zen {

inline constexpr char kStatusItemPath[] = "/StatusNotifierItem";
inline constexpr char kStatusMenuPath[] = "/MenuBar";

class SniStatusItem final : public StatusItem {
 public:
  // `id`: the item's stable name for the panel; `title`: its readable name.
  SniStatusItem(Log& log, std::string id, std::string title);
  ~SniStatusItem() override;
  SniStatusItem(const SniStatusItem&) = delete;
  SniStatusItem& operator=(const SniStatusItem&) = delete;

  void show(const StatusItemLook& look,
            std::vector<StatusMenuItem> menu) override;
  void setEvents(Events events) override;

  // The menu as dbusmenu numbers it: index = item id, 0 the root.
  struct Node {
    StatusMenuItem item;  // without its submenu: see `children`
    std::vector<int> children;
  };

 private:
  bool exportOnce();
  void registerWithWatcher();
  GVariant* itemProperty(const char* name);
  GVariant* layout(int id, int depth, const std::vector<std::string>& names);
  GVariant* nodeProperties(int id, const std::vector<std::string>& names);
  void menuEvent(int id, const char* event);
  static void onItemCall(GDBusConnection*, const gchar* sender,
                         const gchar* path, const gchar* interface,
                         const gchar* method, GVariant* parameters,
                         GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* onItemGet(GDBusConnection*, const gchar* sender,
                             const gchar* path, const gchar* interface,
                             const gchar* name, GError** error, gpointer self);
  static void onMenuCall(GDBusConnection*, const gchar* sender,
                         const gchar* path, const gchar* interface,
                         const gchar* method, GVariant* parameters,
                         GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* onMenuGet(GDBusConnection*, const gchar* sender,
                             const gchar* path, const gchar* interface,
                             const gchar* name, GError** error, gpointer self);
  void emit(const char* path, const char* interface, const char* signal,
            GVariant* parameters);

  Log& log_;
  const std::string id_;
  const std::string title_;
  GDBusConnection* bus_ = nullptr;
  GCancellable* cancellable_ = g_cancellable_new();
  bool tried_ = false;
  guint itemObject_ = 0;
  guint menuObject_ = 0;
  guint watch_ = 0;
  Events events_;
  StatusItemLook look_;
  GVariant* pixmaps_ = nullptr;  // the icon as a(iiay), floating-free
  std::vector<Node> nodes_;
  guint32 revision_ = 0;
};

}  // namespace zen
