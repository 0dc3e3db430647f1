// HostPlatform: every Linux adapter of the host, wired into one Platform and
// installed as the process's ports. Built once by a process entry on the
// main thread, before the main loop runs; lives until the process ends.
#pragma once

#include "linux/dl_library_loader.h"
#include "linux/file_crash_reports.h"
#include "linux/glib_main_queue.h"
#include "linux/helper_adapters.h"
#include "linux/linux_bundle.h"
#include "linux/linux_device_facts.h"
#include "linux/linux_process_info.h"
#include "linux/posix_file_manager.h"
#include "linux/posix_user_files.h"
#include "linux/system_log.h"
#include "linux/system_wall_clock.h"
#include "linux/thread_pool_queue.h"
#include "linux/tunnel_adapters.h"
#include "linux/xdg_user_directories.h"
#include "platform/desktop_share.h"
#include "platform/local_notifications.h"
#include "platform/network_monitor.h"
#include "platform/platform.h"
#include "platform/report_sender.h"
#include "platform/screens.h"
#include "platform/secret_store.h"
#include "platform/sql_database.h"
#include "platform/status_item.h"
#include "platform/url_opener.h"

namespace zen {

// The adapters only the window's process wires in, so that the headless
// host starts without their libraries: opening URLs with the user's
// applications, the network monitor, the session's secret service (GIO's),
// the displays (GDK's), the interface's SQLite databases, the tray, the
// notices, sharing (the clipboard and the file manager), HTTPS for
// reports, and the system's VPN service (NetworkManager, through libnm).
struct DesktopAdapters {
  // The system's VPN service for `bundleIdentifier`, or none with why.
  std::unique_ptr<SystemTunnelService> (*systemTunnel)(
      const std::string& bundleIdentifier, MainQueue& mainQueue, Log& log,
      std::string* whyNot) = nullptr;
  std::unique_ptr<UrlOpener> (*urlOpener)(Log& log) = nullptr;
  std::unique_ptr<NetworkMonitor> (*networkMonitor)() = nullptr;
  std::unique_ptr<SecretStore> (*secretStore)() = nullptr;
  std::unique_ptr<Screens> (*screens)() = nullptr;
  std::unique_ptr<SqlDatabases> (*sqlDatabases)() = nullptr;
  std::unique_ptr<StatusItem> (*statusItem)(Log& log) = nullptr;
  std::unique_ptr<LocalNotifications> (*localNotifications)() = nullptr;
  std::unique_ptr<DesktopShare> (*desktopShare)() = nullptr;
  std::unique_ptr<ReportSender> (*reportSender)() = nullptr;
};

class HostPlatform {
 public:
  // How a process shows notices: a GTK application through GIO's
  // application notifications, a process without GTK through sd-bus.
  using NotificationFactory =
      std::unique_ptr<UserNotificationCenter> (*)(Log& log);

  // `logName`: how the process names itself in the system log.
  HostPlatform(const char* logName, NotificationFactory makeNotifications,
               DesktopAdapters desktop = {});
  HostPlatform(const HostPlatform&) = delete;
  HostPlatform& operator=(const HostPlatform&) = delete;

  const Platform& platform() const { return platform_; }
  GLibMainQueue& mainQueue() { return mainQueue_; }
  const LinuxBundle& bundle() const { return bundle_; }
  SystemLog& log() { return log_; }

  // Called right after the quit path returns, so that the process ends
  // then: what would keep it alive or act after the quit (a helper
  // installation still waiting for the administrator) is ended.
  void endAfterQuit() { helperAdapters_.endInstallations(); }

 private:
  void installCrashHandler();

  GLibMainQueue mainQueue_;
  const LinuxBundle bundle_;
  SystemLog log_;
  HelperAdapters helperAdapters_;
  PosixFileManager fileManager_;
  DlLibraryLoader libraryLoader_;
  LinuxProcessInfo processInfo_;
  // The machine itself, never the sandbox's root.
  LinuxDeviceFacts deviceFacts_;
  XdgUserDirectories userDirectories_;
  PosixUserFiles userFiles_;
  SystemWallClock wallClock_;
  TunnelAdapters tunnelAdapters_;
  std::unique_ptr<UrlOpener> urlOpener_;
  std::unique_ptr<NetworkMonitor> networkMonitor_;
  std::unique_ptr<SecretStore> secretStore_;
  std::unique_ptr<Screens> screens_;
  std::unique_ptr<SqlDatabases> sqlDatabases_;
  std::unique_ptr<StatusItem> statusItem_;
  std::unique_ptr<LocalNotifications> localNotifications_;
  std::unique_ptr<DesktopShare> desktopShare_;
  std::unique_ptr<ReportSender> reportSender_;
  // Only once the crash handler is in place.
  std::unique_ptr<FileCrashReports> crashReports_;
  // After the adapters its tasks use, so that it is joined before they go.
  ThreadPoolQueue backgroundQueue_;
  Platform platform_;
};

}  // namespace zen
