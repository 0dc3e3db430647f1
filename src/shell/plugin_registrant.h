// The plug-in registrant and the window's registration order: the published
// plug-ins, each under its class name in the fixed order, then the VPN
// channel, then the in-app update channel. Main queue only.
#pragma once

#include <array>

#include "engine/plugin_registrar.h"
#include "platform/frozen_names.h"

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

inline constexpr auto& kVPNRegistrarKey = frozen::kVPNChannel;
inline constexpr char kInAppUpdateRegistrarKey[] =
    "com.zentrio.app/inAppUpdate";

// The published plug-ins' class names, in registration order.
inline constexpr std::array<const char*, 19> kPublishedPlugins = {
    "DeepLinkPlugin",
    "ConnectivityPlugin",
    "DeviceInfoPlugin",
    "AnalyticsPlugin",
    "MessagingCorePlugin",
    "PushMessagingPlugin",
    "LocalNotificationsPlugin",
    "SecureStoragePlugin",
    "PackageInfoPlugin",
    "PathProviderPlugin",
    "ScreenInfoPlugin",
    "CrashReportingPlugin",
    "SharePlugin",
    "SharedPreferencesPlugin",
    "SqlitePlugin",
    "TrayManagerPlugin",
    "UrlLauncherPlugin",
    "WindowManagerPlugin",
    "WebViewPlugin",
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
