// zentrio: the host with its window. A GtkApplication (one instance per
// user session, over D-Bus): the first launch loads the main window; a
// second launch without arguments is a reopen, which also raises a window
// that shows but is buried; a second launch with an https link is a
// universal link. Its item in the desktop's tray reopens, connects or
// disconnects, and quits. The application stays alive when its
// window closes and runs the quit path exactly once when it terminates
// (its Quit action, Ctrl+Q, SIGINT, SIGTERM, or the session ending).
//
// ZENTRIO_REMOTE_BRIDGE=1 also starts the remote bridge (see
// linux/remote_bridge.h), whose address goes to XDG_RUNTIME_DIR.
// `--help` and `--version` answer without starting or reaching a client.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/gtk_app_window.h"
#include "app/host_info.h"
#include "app/host_platform.h"
#include "app/main_flutter_window.h"
#include "linux/gdk_screens.h"
#include "linux/gio_local_notifications.h"
#include "linux/gio_network_monitor.h"
#include "linux/gio_notification_center.h"
#include "linux/gio_url_opener.h"
#include "linux/gtk_desktop_share.h"
#include "linux/libsecret_store.h"
#include "linux/nm_tunnel_service.h"
#include "linux/remote_bridge.h"
#include "linux/sni_status_item.h"
#include "linux/soup_report_sender.h"
#include "linux/sqlite_databases.h"
#include "linux/web_view_settings.h"
#include "shell/app_delegate.h"
#include "shell/host_tray.h"
#include "shell/universal_link.h"
#include "vpn_channel/vpn_plugin.h"
#include "zen_version.h"

namespace {

constexpr char kApplicationId[] = "com.zentrio.app";

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

class GtkShell final : public zen::Application {
 public:
  GtkShell() {
    app_ = gtk_application_new(kApplicationId, G_APPLICATION_HANDLES_OPEN);
    g_signal_connect(app_, "startup", G_CALLBACK(&GtkShell::onStartup), this);
    g_signal_connect(app_, "activate", G_CALLBACK(&GtkShell::onActivate), this);
    g_signal_connect(app_, "open", G_CALLBACK(&GtkShell::onOpen), this);
    g_signal_connect(app_, "shutdown", G_CALLBACK(&GtkShell::onShutdown), this);
    g_signal_connect(app_, "handle-local-options",
                     G_CALLBACK(&GtkShell::onLocalOptions), nullptr);
    GApplication* app = G_APPLICATION(app_);
    g_application_add_main_option(app, "version", 0, G_OPTION_FLAG_NONE,
                                  G_OPTION_ARG_NONE,
                                  "Print the version and exit", nullptr);
    g_application_set_option_context_parameter_string(app, "[URL]");
    g_application_set_option_context_summary(
        app,
        "Starts the Zentrio VPN client with its window, or shows the window\n"
        "of the client already running. A universal link (https://.../open\n"
        "on one of the application's own domains) given as URL is handed to\n"
        "the running client.");
    g_application_set_option_context_description(
        app,
        "Environment:\n"
        "  ZENTRIO_REMOTE_BRIDGE=1  also serve the interface on a loopback\n"
        "                           WebSocket for zentrio-call(1)\n"
        "\n"
        "Exit status: 0 when the client ends (or the running one took the\n"
        "request), 1 on an unknown option.");
  }
  ~GtkShell() override { g_object_unref(app_); }

  int run(int argc, char** argv) {
    g_unix_signal_add(SIGINT, &GtkShell::onSignal, app_);
    g_unix_signal_add(SIGTERM, &GtkShell::onSignal, app_);
    return g_application_run(G_APPLICATION(app_), argc, argv);
  }

  // zen::Application: every window of the application, the main window
  // and the in-app web views' alike, most recently focused first.
  std::vector<zen::AppWindow*> windows() override {
    listed_.clear();
    std::vector<zen::AppWindow*> out;
    for (GList* w = gtk_application_get_windows(app_); w; w = w->next) {
      listed_.push_back(
          std::make_unique<zen::GtkAppWindow>(GTK_WINDOW(w->data)));
      out.push_back(listed_.back().get());
    }
    return out;
  }
  // A desktop activates an application through its windows: the first one
  // that shows comes to the front.
  void activateIgnoringOtherApps() override {
    for (GList* w = gtk_application_get_windows(app_); w; w = w->next) {
      if (gtk_widget_get_visible(GTK_WIDGET(w->data))) {
        gtk_window_present_with_time(GTK_WINDOW(w->data), GDK_CURRENT_TIME);
        return;
      }
    }
  }

 private:
  static void onStartup(GApplication*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    // Only the primary instance starts up: a second launch hands its
    // arguments over and ends without wiring any adapter.
    shell->host_ = std::make_unique<zen::HostPlatform>(
        "zentrio",
        [](zen::Log& log) -> std::unique_ptr<zen::UserNotificationCenter> {
          return std::make_unique<zen::GioNotificationCenter>(log);
        },
        zen::DesktopAdapters{
            .systemTunnel = [](const std::string& bundleIdentifier,
                               zen::MainQueue& queue, zen::Log& log,
                               std::string* whyNot)
                -> std::unique_ptr<zen::SystemTunnelService> {
              return zen::NmTunnelService::connect(bundleIdentifier, queue, log,
                                                   whyNot);
            },
            .urlOpener = [](zen::Log& log) -> std::unique_ptr<zen::UrlOpener> {
              return std::make_unique<zen::GioUrlOpener>(log);
            },
            .networkMonitor = []() -> std::unique_ptr<zen::NetworkMonitor> {
              return std::make_unique<zen::GioNetworkMonitor>();
            },
            .secretStore = []() -> std::unique_ptr<zen::SecretStore> {
              return std::make_unique<zen::LibsecretStore>();
            },
            .screens = []() -> std::unique_ptr<zen::Screens> {
              return std::make_unique<zen::GdkScreens>();
            },
            .sqlDatabases = []() -> std::unique_ptr<zen::SqlDatabases> {
              return std::make_unique<zen::SqliteDatabases>();
            },
            .statusItem =
                [](zen::Log& log) -> std::unique_ptr<zen::StatusItem> {
              return std::make_unique<zen::SniStatusItem>(log, kApplicationId,
                                                          "Zentrio");
            },
            .localNotifications =
                []() -> std::unique_ptr<zen::LocalNotifications> {
              return std::make_unique<zen::GioLocalNotifications>();
            },
            .desktopShare = []() -> std::unique_ptr<zen::DesktopShare> {
              return std::make_unique<zen::GtkDesktopShare>();
            },
            .reportSender = []() -> std::unique_ptr<zen::ReportSender> {
              return std::make_unique<zen::SoupReportSender>();
            }});
    shell->delegate_.setAssociatedDomains(
        shell->host_->bundle().infoStringList(zen::kAssociatedDomainsKey));
    // The application outlives its windows, as the delegate asks.
    if (!shell->delegate_.applicationShouldTerminateAfterLastWindowClosed()) {
      g_application_hold(G_APPLICATION(shell->app_));
    }
    GSimpleAction* quit = g_simple_action_new("quit", nullptr);
    g_signal_connect_swapped(quit, "activate", G_CALLBACK(g_application_quit),
                             shell->app_);
    g_action_map_add_action(G_ACTION_MAP(shell->app_), G_ACTION(quit));
    g_object_unref(quit);
    const char* quitKeys[] = {"<Control>q", nullptr};
    gtk_application_set_accels_for_action(shell->app_, "app.quit", quitKeys);
    if (zen::StatusItem* item = shell->host_->platform().statusItem) {
      shell->tray_ = std::make_unique<zen::HostTray>(
          *item, *zen::VPNPlugin::sharedInstance(), shell->host_->mainQueue(),
          zen::HostTray::Actions{
              .showWindow = [shell] { shell->reopen(); },
              .quit =
                  [shell] { g_application_quit(G_APPLICATION(shell->app_)); },
          });
      shell->tray_->start();
    }
  }

  // The first activation loads the window; every later one is a reopen.
  bool loadWindowOnce() {
    if (window_) return false;
    const std::string ui = host_->bundle().bundlePath() + "/ui";
    window_ = std::make_unique<zen::MainFlutterWindow>(
        app_, host_->platform(), ui, tray_.get(),
        [this] { g_application_quit(G_APPLICATION(app_)); });
    window_->buildContent();
    zen::registerHostInfo(window_->controller().messenger(), host_->platform());
    if (environment("ZENTRIO_REMOTE_BRIDGE") == "1") {
      bridge_ = std::make_unique<zen::RemoteBridge>(
          window_->controller().interfaces(), ui, host_->log());
      if (auto why = bridge_->start(environment("XDG_RUNTIME_DIR"))) {
        host_->log().systemLog("remote bridge not started: " + *why);
        bridge_.reset();
      }
    }
    return true;
  }

  bool hasVisibleWindows() {
    for (zen::AppWindow* window : windows()) {
      if (window->isVisible()) return true;
    }
    return false;
  }

  // The first call loads the window; each later one is a reopen. The
  // windows that show already are raised and focused too: they may be
  // buried under others, and the person asked to see them. One that is
  // hidden stays so while another shows, as the reopen leaves it.
  void reopen() {
    if (loadWindowOnce()) {
      delegate_.launchHandled();
      return;
    }
    const bool visible = hasVisibleWindows();
    delegate_.applicationShouldHandleReopen(*this, visible);
    if (visible) {
      for (zen::AppWindow* window : windows()) {
        if (window->isVisible()) window->presentAndFocus();
      }
      activateIgnoringOtherApps();
    }
  }

  // Answers --version here, before any instance is started or reached.
  static gint onLocalOptions(GApplication*, GVariantDict* options, gpointer) {
    if (g_variant_dict_contains(options, "version")) {
      std::printf("zentrio %s\n", ZEN_VERSION);
      return 0;
    }
    return -1;
  }
  static void onActivate(GApplication*, gpointer self) {
    static_cast<GtkShell*>(self)->reopen();
  }

  static void onOpen(GApplication*, GFile** files, gint count, const gchar*,
                     gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    // The first launch with links opens them: they are what the
    // application was launched with.
    const bool launching = shell->loadWindowOnce();
    for (gint i = 0; i < count; ++i) {
      gchar* uri = g_file_get_uri(files[i]);
      shell->delegate_.continueUserActivity(uri);
      g_free(uri);
    }
    if (launching) shell->delegate_.launchHandled();
  }

  static void onShutdown(GApplication*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (shell->terminated_) return;
    shell->terminated_ = true;
    shell->delegate_.applicationWillTerminate();
    shell->host_->endAfterQuit();
    shell->host_->log().systemLog("quit path done");
    shell->bridge_.reset();
    shell->window_.reset();
    shell->tray_.reset();
  }

  static gboolean onSignal(gpointer app) {
    g_application_quit(G_APPLICATION(app));
    return G_SOURCE_CONTINUE;
  }

  // Declared first so that it outlives the window and the bridge.
  std::unique_ptr<zen::HostPlatform> host_;
  GtkApplication* app_;
  zen::AppDelegate delegate_;
  // Before the window, whose tray plug-in shows the interface's part in it.
  std::unique_ptr<zen::HostTray> tray_;
  std::unique_ptr<zen::MainFlutterWindow> window_;
  std::unique_ptr<zen::RemoteBridge> bridge_;
  // The windows as windows() last listed them.
  std::vector<std::unique_ptr<zen::GtkAppWindow>> listed_;
  bool terminated_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  zen::applyHostWebKitEnvironment();
  GtkShell shell;
  return shell.run(argc, argv);
}
