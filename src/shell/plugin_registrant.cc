#include "shell/plugin_registrant.h"

#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "platform/app_files.h"
#include "platform/bundle.h"
#include "platform/device_facts.h"
#include "platform/platform.h"
#include "platform/user_directories.h"
#include "plugins/analytics_plugin.h"
#include "plugins/connectivity_plugin.h"
#include "plugins/crash_reporting_plugin.h"
#include "plugins/device_info_plugin.h"
#include "plugins/firebase_core_plugin.h"
#include "plugins/local_notifications_plugin.h"
#include "plugins/package_info_plugin.h"
#include "plugins/path_provider_plugin.h"
#include "plugins/push_messaging_plugin.h"
#include "plugins/screen_retriever_plugin.h"
#include "plugins/secure_storage_plugin.h"
#include "plugins/share_plugin.h"
#include "plugins/shared_preferences_plugin.h"
#include "plugins/sqflite_plugin.h"
#include "plugins/tray_manager_plugin.h"
#include "plugins/url_launcher_plugin.h"
#include "plugins/web_view_plugin.h"
#include "plugins/window_manager_plugin.h"
#include "shell/deep_link_plugin.h"

namespace zen {

namespace {

// Databases named by a relative path live in the application's data folder
// (a Mac's answer, its documents folder, is the user's own on Linux).
SqflitePlugin::Setup sqfliteSetup(const Platform& platform) {
  SqflitePlugin::Setup setup;
  setup.databasesPath =
      appDataFile(platform.bundle, platform.userDirectories, "databases");
  setup.platformVersion = "Linux";
  // Device facts are optional here: with a release of "6.8.0" the version reads "Linux 6.8.0", and
  // without facts or with an empty release it stays "Linux", with no trailing space.
  if (platform.deviceFacts) {
    const std::string release = platform.deviceFacts->describe().osRelease;
    if (!release.empty()) setup.platformVersion += " " + release;
  }
  return setup;
}

// A file of this application's own in the user's data folder; empty
// without one.
std::string appDataFile(const Platform& platform, const std::string& name) {
  // The qualifier picks the three-argument function of the outer namespace; unqualified, ordinary
  // lookup would stop at this two-argument overload.
  return zen::appDataFile(platform.bundle, platform.userDirectories, name);
}

// What the entries read: the process's ports, the window's services, and
// what two plug-ins share.
struct Ports {
  const Platform& platform;
  WindowServices window;
  // Shared by the messaging core, which reports it, and push messaging.
  std::shared_ptr<PushMessagingPlugin::State> messaging;
  std::string crashSettings;
};

// One published plug-in: its class name and what registers it. Each entry
// checks the ports it needs and, lacking one, leaves the registrar unused,
// a placeholder.
struct PluginEntry {
  std::string_view name;
  void (*attach)(engine::PluginRegistrar& registrar, const Ports& ports);
};

constexpr PluginEntry kEntries[] = {
    {kDeepLinkPluginName,
     [](engine::PluginRegistrar& registrar, const Ports&) {
       DeepLinkPlugin::registerWithRegistrar(registrar);
     }},
    {"ConnectivityPlusPlugin",
     [](engine::PluginRegistrar& registrar, const Ports& ports) {
       const Platform& p = ports.platform;
       if (!p.networkMonitor) return;
       ConnectivityPlugin::registerWithRegistrar(registrar, *p.networkMonitor);
     }},
    {"DeviceInfoPlusMacosPlugin",
     [](engine::PluginRegistrar& registrar, const Ports& ports) {
       const Platform& p = ports.platform;
       if (!p.deviceFacts) return;
       DeviceInfoPlugin::registerWithRegistrar(registrar, *p.deviceFacts);
     }},
    {"FirebaseAnalyticsPlugin",
     [](engine::PluginRegistrar& registrar, const Ports& ports) {
       const Platform& p = ports.platform;
       if (!p.userFiles || !p.reportSender || !p.wallClock || !p.log ||
           !p.bundle) {
         return;
       }
       AnalyticsPlugin::registerWithRegistrar(
           registrar, {*p.userFiles, *p.reportSender, *p.wallClock, *p.log},
           {p.bundle->infoString(kAnalyticsEndpointKey).value_or(""),
            appDataFile(p, "analytics.json")});
     }},
    {"FLTFirebaseCorePlugin",
     [](engine::PluginRegistrar& registrar, const Ports& ports) {
       const Platform& p = ports.platform;
       if (!p.bundle) return;
       FirebaseCorePlugin::registerWithRegistrar(
           registrar, *p.bundle,
           [messaging = ports.messaging, crashSettings = ports.crashSettings,
            files = p.userFiles] {
             engine::EncodableMap constants{
                 {kPushMessagingChannel,
                  PushMessagingPlugin::constants(*messaging)}};
             if (files) {
               constants.set(
                   kCrashReportingChannel,
                   CrashReportingPlugin::constants(*files, crashSettings));
             }
             return constants;
           });
     }},
    {"FLTFirebaseMessagingPlugin",
     [](engine::PluginRegistrar& registrar, const Ports& ports) {
       const Platform& p = ports.platform;
       if (!p.log) return;
       PushMessagingPlugin::registerWithRegistrar(registrar, ports.messaging,
                                                  *p.log);
     }},
    {"FlutterLocalNotificationsPlugin",
     [](engine::PluginRegistrar& registrar, const Ports& ports) {
       const Platform& p = ports.platform;
       if (!p.localNotifications || !p.mainQueue || !p.wallClock ||
           !p.userFiles || !p.log) {
         return;
       }
       LocalNotificationsPlugin::registerWithRegistrar(
           registrar,
           {*p.localNotifications, *p.mainQueue, *p.wallClock, *p.userFiles,
            *p.log},
           appDataFile(p, "scheduled_notifications.json"));
     }},
    {"FlutterSecureStorageDarwinPlugin",
     [](engine::PluginRegistrar& registrar, const Ports& ports) {
       const Platform& p = ports.platform;
       if (!p.secretStore) return;
       SecureStoragePlugin::registerWithRegistrar(registrar, *p.secretStore);
     }},
    {"FPPPackageInfoPlusPlugin",
     [](engine::PluginRegistrar& registrar, const Ports& ports) {
       const Platform& p = ports.platform;
       if (!p.bundle) return;
       PackageInfoPlugin::registerWithRegistrar(registrar, *p.bundle);
     }},
    {"PathProviderPlugin",
     [](engine::PluginRegistrar& registrar, const Ports& ports) {
       const Platform& p = ports.platform;
       if (!p.bundle || !p.userDirectories) return;
       PathProviderPlugin::registerWithRegistrar(registrar, *p.bundle,
                                                 *p.userDirectories);
     }},
    {"ScreenRetrieverMacosPlugin",
     [](engine::PluginRegistrar& registrar, const Ports& ports) {
       const Platform& p = ports.platform;
       if (!p.screens) return;
       ScreenRetrieverPlugin::registerWithRegistrar(registrar, *p.screens);
     }},
    {"FirebaseCrashlyticsPlugin",
     [](engine::PluginRegistrar& registrar, const Ports& ports) {
       const Platform& p = ports.platform;
       if (!p.crashReports || !p.reportSender || !p.userFiles || !p.log ||
           !p.bundle) {
         return;
       }
       CrashReportingPlugin::registerWithRegistrar(
           registrar, {*p.crashReports, *p.reportSender, *p.userFiles, *p.log},
           {p.bundle->infoString(kCrashReportsEndpointKey).value_or(""),
            ports.crashSettings, buildName(*p.bundle)});
     }},
    {"SharePlusMacosPlugin",
     [](engine::PluginRegistrar& registrar, const Ports& ports) {
       const Platform& p = ports.platform;
       if (!p.desktopShare) return;
       SharePlugin::registerWithRegistrar(registrar, *p.desktopShare);
     }},
    {"SharedPreferencesPlugin",
     [](engine::PluginRegistrar& registrar, const Ports& ports) {
       const Platform& p = ports.platform;
       if (!p.bundle || !p.userDirectories || !p.userFiles || !p.log) return;
       SharedPreferencesPlugin::registerWithRegistrar(
           registrar, *p.bundle, *p.userDirectories, *p.userFiles, *p.log);
     }},
    {"SqflitePlugin",
     [](engine::PluginRegistrar& registrar, const Ports& ports) {
       const Platform& p = ports.platform;
       if (!p.sqlDatabases || !p.mainQueue || !p.backgroundQueue || !p.bundle ||
           !p.userDirectories) {
         return;
       }
       SqflitePlugin::registerWithRegistrar(registrar, *p.sqlDatabases,
                                            *p.mainQueue, *p.backgroundQueue,
                                            sqfliteSetup(p));
     }},
    {"TrayManagerPlugin",
     [](engine::PluginRegistrar& registrar, const Ports& ports) {
       if (!ports.window.tray) return;
       TrayManagerPlugin::registerWithRegistrar(registrar, *ports.window.tray);
     }},
    {"UrlLauncherPlugin",
     [](engine::PluginRegistrar& registrar, const Ports& ports) {
       const Platform& p = ports.platform;
       if (!p.urlOpener) return;
       UrlLauncherPlugin::registerWithRegistrar(registrar, *p.urlOpener);
     }},
    {"WindowManagerPlugin",
     [](engine::PluginRegistrar& registrar, const Ports& ports) {
       if (!ports.window.window) return;
       WindowManagerPlugin::registerWithRegistrar(registrar,
                                                  *ports.window.window);
     }},
    {"DesktopWebviewWindowPlugin",
     [](engine::PluginRegistrar& registrar, const Ports& ports) {
       if (!ports.window.webViews) return;
       WebViewPlugin::registerWithRegistrar(registrar, *ports.window.webViews);
     }},
};

// The entries are the published list, row for row.
constexpr bool entriesFollowThePublishedOrder() {
  if (std::size(kEntries) != kPublishedPlugins.size()) return false;
  for (size_t i = 0; i < kPublishedPlugins.size(); ++i) {
    if (kEntries[i].name != kPublishedPlugins[i]) return false;
  }
  return true;
}
static_assert(entriesFollowThePublishedOrder());

}  // namespace

void registerGeneratedPlugins(engine::PluginRegistry& registry,
                              const Platform& platform, WindowServices window) {
  const Ports ports{platform, window,
                    std::make_shared<PushMessagingPlugin::State>(),
                    appDataFile(platform, "crash_reporting.json")};
  for (const PluginEntry& entry : kEntries) {
    entry.attach(registry.registrarForPlugin(std::string(entry.name)), ports);
  }
}

void registerAllPlugins(engine::PluginRegistry& registry,
                        const Platform& platform, WindowServices window) {
  registerGeneratedPlugins(registry, platform, window);
  registerOwnChannels(registry, platform);
}

}  // namespace zen
