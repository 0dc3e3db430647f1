#include "shell/plugin_registrant.h"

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
  if (platform.deviceFacts) {
    const std::string release = platform.deviceFacts->describe().osRelease;
    if (!release.empty()) setup.platformVersion += " " + release;
  }
  return setup;
}

// A file of this application's own in the user's data folder; empty
// without one.
std::string appDataFile(const Platform& platform, const std::string& name) {
  return zen::appDataFile(platform.bundle, platform.userDirectories, name);
}

}  // namespace

void registerGeneratedPlugins(engine::PluginRegistry& registry,
                              const Platform& platform, WindowServices window) {
  // Shared by the messaging core, which reports it, and push messaging.
  auto messaging = std::make_shared<PushMessagingPlugin::State>();
  const std::string crashSettings =
      appDataFile(platform, "crash_reporting.json");
  for (const char* name : kPublishedPlugins) {
    engine::PluginRegistrar& registrar = registry.registrarForPlugin(name);
    const std::string_view key = name;
    if (key == kDeepLinkPluginName) {
      DeepLinkPlugin::registerWithRegistrar(registrar);
    } else if (key == "ConnectivityPlusPlugin" && platform.networkMonitor) {
      ConnectivityPlugin::registerWithRegistrar(registrar,
                                                *platform.networkMonitor);
    } else if (key == "DeviceInfoPlusMacosPlugin" && platform.deviceFacts) {
      DeviceInfoPlugin::registerWithRegistrar(registrar, *platform.deviceFacts);
    } else if (key == "FirebaseAnalyticsPlugin" && platform.userFiles &&
               platform.reportSender && platform.wallClock && platform.log &&
               platform.bundle) {
      AnalyticsPlugin::registerWithRegistrar(
          registrar,
          {*platform.userFiles, *platform.reportSender, *platform.wallClock,
           *platform.log},
          {platform.bundle->infoString(kAnalyticsEndpointKey).value_or(""),
           appDataFile(platform, "analytics.json")});
    } else if (key == "FLTFirebaseCorePlugin" && platform.bundle) {
      FirebaseCorePlugin::registerWithRegistrar(
          registrar, *platform.bundle,
          [messaging, crashSettings, files = platform.userFiles] {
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
    } else if (key == "FLTFirebaseMessagingPlugin" && platform.log) {
      PushMessagingPlugin::registerWithRegistrar(registrar, messaging,
                                                 *platform.log);
    } else if (key == "FlutterLocalNotificationsPlugin" &&
               platform.localNotifications && platform.mainQueue &&
               platform.wallClock && platform.userFiles && platform.log) {
      LocalNotificationsPlugin::registerWithRegistrar(
          registrar,
          {*platform.localNotifications, *platform.mainQueue,
           *platform.wallClock, *platform.userFiles, *platform.log},
          appDataFile(platform, "scheduled_notifications.json"));
    } else if (key == "FlutterSecureStorageDarwinPlugin" &&
               platform.secretStore) {
      SecureStoragePlugin::registerWithRegistrar(registrar,
                                                 *platform.secretStore);
    } else if (key == "SharePlusMacosPlugin" && platform.desktopShare) {
      SharePlugin::registerWithRegistrar(registrar, *platform.desktopShare);
    } else if (key == "FPPPackageInfoPlusPlugin" && platform.bundle) {
      PackageInfoPlugin::registerWithRegistrar(registrar, *platform.bundle);
    } else if (key == "PathProviderPlugin" && platform.bundle &&
               platform.userDirectories) {
      PathProviderPlugin::registerWithRegistrar(registrar, *platform.bundle,
                                                *platform.userDirectories);
    } else if (key == "ScreenRetrieverMacosPlugin" && platform.screens) {
      ScreenRetrieverPlugin::registerWithRegistrar(registrar,
                                                   *platform.screens);
    } else if (key == "SharedPreferencesPlugin" && platform.bundle &&
               platform.userDirectories && platform.userFiles && platform.log) {
      SharedPreferencesPlugin::registerWithRegistrar(
          registrar, *platform.bundle, *platform.userDirectories,
          *platform.userFiles, *platform.log);
    } else if (key == "SqflitePlugin" && platform.sqlDatabases &&
               platform.mainQueue && platform.backgroundQueue &&
               platform.bundle && platform.userDirectories) {
      SqflitePlugin::registerWithRegistrar(
          registrar, *platform.sqlDatabases, *platform.mainQueue,
          *platform.backgroundQueue, sqfliteSetup(platform));
    } else if (key == "TrayManagerPlugin" && window.tray) {
      TrayManagerPlugin::registerWithRegistrar(registrar, *window.tray);
    } else if (key == "WindowManagerPlugin" && window.window) {
      WindowManagerPlugin::registerWithRegistrar(registrar, *window.window);
    } else if (key == "DesktopWebviewWindowPlugin" && window.webViews) {
      WebViewPlugin::registerWithRegistrar(registrar, *window.webViews);
    } else if (key == "FirebaseCrashlyticsPlugin" && platform.crashReports &&
               platform.reportSender && platform.userFiles && platform.log &&
               platform.bundle) {
      CrashReportingPlugin::registerWithRegistrar(
          registrar,
          {*platform.crashReports, *platform.reportSender, *platform.userFiles,
           *platform.log},
          {platform.bundle->infoString(kCrashReportsEndpointKey).value_or(""),
           crashSettings, buildName(*platform.bundle)});
    } else if (key == "UrlLauncherPlugin" && platform.urlOpener) {
      UrlLauncherPlugin::registerWithRegistrar(registrar, *platform.urlOpener);
    }
  }
}

void registerAllPlugins(engine::PluginRegistry& registry,
                        const Platform& platform, WindowServices window) {
  registerGeneratedPlugins(registry, platform, window);
  registerOwnChannels(registry, platform);
}

}  // namespace zen
