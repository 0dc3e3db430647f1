// The plug-in registrant and the window's registration order: the published
// plug-ins, each under its class name in the fixed order, then the VPN
// channel, then the in-app update channel. Main queue only.
#pragma once

#include <array>

#include "engine/plugin_registrar.h"
#include "shell/own_channels.h"

namespace zen {

struct Platform;
class InterfaceTray;
class WebViews;
class WindowControl;

// What the window's process adds for the plug-ins that drive its own
// window and tray item; each absent one leaves its plug-in a placeholder.
struct WindowServices {
  InterfaceTray* tray = nullptr;
  WindowControl* window = nullptr;
  WebViews* webViews = nullptr;
};

// The published plug-ins in registration order, each under the class name
// its package's macOS implementation registers (the deep-link plug-in is
// this application's own).
inline constexpr std::array<const char*, 19> kPublishedPlugins = {
    "DeepLinkPlugin",
    "ConnectivityPlusPlugin",            // connectivity_plus
    "DeviceInfoPlusMacosPlugin",         // device_info_plus
    "FirebaseAnalyticsPlugin",           // firebase_analytics
    "FLTFirebaseCorePlugin",             // firebase_core
    "FLTFirebaseMessagingPlugin",        // firebase_messaging
    "FlutterLocalNotificationsPlugin",   // flutter_local_notifications
    "FlutterSecureStorageDarwinPlugin",  // flutter_secure_storage_darwin
    "FPPPackageInfoPlusPlugin",          // package_info_plus
    "PathProviderPlugin",                // path_provider_foundation
    "ScreenRetrieverMacosPlugin",        // screen_retriever_macos
    "FirebaseCrashlyticsPlugin",         // firebase_crashlytics
    "SharePlusMacosPlugin",              // share_plus
    "SharedPreferencesPlugin",           // shared_preferences_foundation
    "SqflitePlugin",                     // sqflite_darwin
    "TrayManagerPlugin",                 // tray_manager
    "UrlLauncherPlugin",                 // url_launcher_macos
    "WindowManagerPlugin",               // window_manager
    "DesktopWebviewWindowPlugin",        // desktop_webview_window
};

// Registers the published plug-ins, each under its class name in the fixed
// order. One whose ports the process lacks (the headless host has no
// desktop session) is a named placeholder: it takes its registrar and does
// nothing, so the order and the keys stay those of the original, and its
// channel answers not-implemented.
void registerGeneratedPlugins(engine::PluginRegistry& registry,
                              const Platform& platform,
                              WindowServices window = {});

// The registrant, then the VPN channel, then the in-app update channel.
void registerAllPlugins(engine::PluginRegistry& registry,
                        const Platform& platform, WindowServices window = {});

}  // namespace zen
