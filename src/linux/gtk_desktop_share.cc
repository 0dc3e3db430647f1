#include "linux/gtk_desktop_share.h"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

namespace zen {

namespace {

using Kind = DesktopShare::Outcome::Kind;

constexpr char kCopiedNoticeId[] = "share-copied";
constexpr char kFileManagerName[] = "org.freedesktop.FileManager1";
constexpr char kFileManagerPath[] = "/org/freedesktop/FileManager1";
constexpr char kPortalName[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kNoTaker[] =
    "No file manager or desktop portal in this session can show the files";

// A regular file (after links) that the user may read.
bool shareable(const std::string& path) {
  struct stat st = {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         access(path.c_str(), R_OK) == 0;
}

// One request to show files: the file manager first, then the portal's
// chooser for each file in turn. Shared by the call in flight and the
// subscription to the portal's answer.
struct FilesRequest {
  GDBusConnection* bus = nullptr;
  std::vector<std::string> paths;
  size_t next = 0;  // the next file offered to the portal
  DesktopShare::Completion done;
  guint subscription = 0;  // to the portal's answer for the present file
  guint ownerWatch = 0;    // to the portal leaving the bus meanwhile
  std::string handle;      // the path it answers on

  ~FilesRequest() {
    unsubscribe();
    if (bus) g_object_unref(bus);
  }
  void unsubscribe() {
    if (subscription) g_dbus_connection_signal_unsubscribe(bus, subscription);
    if (ownerWatch) g_dbus_connection_signal_unsubscribe(bus, ownerWatch);
    subscription = ownerWatch = 0;
  }
  void finish(Kind kind, std::string detail = {}) {
    unsubscribe();
    if (done) std::exchange(done, nullptr)({kind, std::move(detail)});
  }
};
using Shared = std::shared_ptr<FilesRequest>;

// Takes back the reference a GLib callback was handed.
Shared take(gpointer data) {
  std::unique_ptr<Shared> box(static_cast<Shared*>(data));
  return *box;
}

void offerNext(const Shared& request);

// The portal's Response: 0 chosen, 1 cancelled, anything else failed.
void onResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                const gchar*, GVariant* parameters, gpointer data) {
  Shared request = *static_cast<Shared*>(data);  // outlives the unsubscribe
  guint32 response = 2;
  g_variant_get(parameters, "(u@a{sv})", &response, nullptr);
  request->unsubscribe();
  if (response == 1) {
    request->finish(Kind::kCancelled);
  } else if (response != 0) {
    request->finish(Kind::kFailed, "The desktop's chooser could not open it");
  } else if (request->next < request->paths.size()) {
    offerNext(request);
  } else {
    request->finish(Kind::kChooser);
  }
}

// The portal left the bus before it answered: no answer will come, and
// the call is answered now rather than never.
void onPortalOwner(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                   const gchar*, GVariant* parameters, gpointer data) {
  Shared request = *static_cast<Shared*>(data);  // outlives the unsubscribe
  const gchar* newOwner = "";
  g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &newOwner);
  if (*newOwner != '\0') return;
  request->finish(Kind::kFailed, "The desktop's chooser went away");
}

void subscribe(const Shared& request, const std::string& handle) {
  request->unsubscribe();
  request->handle = handle;
  auto release = +[](gpointer data) { delete static_cast<Shared*>(data); };
  request->subscription = g_dbus_connection_signal_subscribe(
      request->bus, kPortalName, "org.freedesktop.portal.Request", "Response",
      handle.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &onResponse,
      new Shared(request), release);
  request->ownerWatch = g_dbus_connection_signal_subscribe(
      request->bus, "org.freedesktop.DBus", "org.freedesktop.DBus",
      "NameOwnerChanged", "/org/freedesktop/DBus", kPortalName,
      G_DBUS_SIGNAL_FLAGS_NONE, &onPortalOwner, new Shared(request), release);
}

void onOffered(GObject* source, GAsyncResult* res, gpointer data) {
  const Shared request = take(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_finish(
      G_DBUS_CONNECTION(source), nullptr, res, &error);
  if (!reply) {
    g_error_free(error);
    request->finish(Kind::kFailed, kNoTaker);
    return;
  }
  // An older portal ignores the token and answers on a path of its own.
  const gchar* handle = nullptr;
  g_variant_get(reply, "(&o)", &handle);
  if (request->done && request->handle != handle) subscribe(request, handle);
  g_variant_unref(reply);
}

// The portal takes the file as a descriptor; the path never travels. Its
// answer comes as a signal on the request's path, which the token names,
// so the subscription is in place before the call.
void offerNext(const Shared& request) {
  const std::string& path = request->paths[request->next++];
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    request->finish(Kind::kRefused, path);
    return;
  }
  static unsigned counter = 0;
  const std::string token = "zentrio_share_" + std::to_string(++counter);
  std::string sender = g_dbus_connection_get_unique_name(request->bus);
  sender.erase(0, 1);  // the leading ':'
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  subscribe(request,
            std::string(kPortalPath) + "/request/" + sender + "/" + token);
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes fd
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "ask", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&options, "{sv}", "handle_token",
                        g_variant_new_string(token.c_str()));
  g_dbus_connection_call_with_unix_fd_list(
      request->bus, kPortalName, kPortalPath, "org.freedesktop.portal.OpenURI",
      "OpenFile", g_variant_new("(sha{sv})", "", 0, &options),
      G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, fds, nullptr,
      &onOffered, new Shared(request));
  g_object_unref(fds);
}

void onShown(GObject* source, GAsyncResult* res, gpointer data) {
  const Shared request = take(data);
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
  if (reply) {
    g_variant_unref(reply);
    request->finish(Kind::kShown);
    return;
  }
  // No file manager owns the name (or it failed): the portal's chooser.
  g_error_free(error);
  offerNext(request);
}

}  // namespace

void GtkDesktopShare::copyText(const std::string& text, const Notice& notice,
                               Completion done) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) {
    done({Kind::kFailed, "No display to hold the clipboard"});
    return;
  }
  gtk_clipboard_set_text(
      gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD),
      text.data(), static_cast<gint>(text.size()));
  GApplication* app = g_application_get_default();
  if (app && g_application_get_is_registered(app)) {
    GNotification* shown = g_notification_new(notice.title.c_str());
    g_notification_set_body(shown, notice.body.c_str());
    g_application_send_notification(app, kCopiedNoticeId, shown);
    g_object_unref(shown);
  }
  done({Kind::kCopied, {}});
}

void GtkDesktopShare::showFiles(const std::vector<std::string>& paths,
                                Completion done) {
  for (const auto& path : paths) {
    if (!shareable(path)) {
      done({Kind::kRefused, path});
      return;
    }
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_error_free(error);
    done({Kind::kFailed, kNoTaker});
    return;
  }
  auto request = std::make_shared<FilesRequest>();
  request->bus = bus;
  request->paths = paths;
  request->done = std::move(done);
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE_STRING_ARRAY);
  for (const auto& path : paths) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) {
      request->finish(Kind::kRefused, path);
      g_variant_builder_clear(&uris);
      return;
    }
    g_variant_builder_add(&uris, "s", uri);
    g_free(uri);
  }
  g_dbus_connection_call(
      bus, kFileManagerName, kFileManagerPath, "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &onShown, new Shared(request));
}

}  // namespace zen
