#include "app/host_platform.h"

#include <sys/stat.h>

#include "linux/crash_handler.h"
#include "platform/app_files.h"
#include "platform/frozen_names.h"

namespace zen {
namespace {

// The system's VPN service keeps the tunnel when the bundle carries the
// provider (the extension back-end), the process can reach it and it runs.
// A sandbox never touches the machine's network: it keeps the embedded
// fallback.
std::unique_ptr<SystemTunnelService> systemTunnel(
    const LinuxBundle& bundle, const SystemRoot& root, MainQueue& mainQueue,
    Log& log, const DesktopAdapters& desktop) {
  const std::string plugIns = bundle.builtInPlugInsPath().value_or("");
  struct stat provider {};
  if (plugIns.empty() ||
      stat((plugIns + "/" + frozen::kPacketTunnelPlugIn).c_str(), &provider) !=
          0) {
    return nullptr;
  }
  std::string whyNot = "this process does not reach the system's service";
  std::unique_ptr<SystemTunnelService> service;
  if (!root.root().empty()) {
    whyNot = "sandbox root";
  } else if (desktop.systemTunnel) {
    service = desktop.systemTunnel(
        bundle.infoString("CFBundleIdentifier").value_or(""), mainQueue, log,
        &whyNot);
  }
  log.systemLog(service ? std::string("VPN back-end: ") + service->name()
                        : "VPN back-end: embedded fallback (" + whyNot + ")");
  return service;
}

}  // namespace

HostPlatform::HostPlatform(const char* logName,
                           NotificationFactory makeNotifications,
                           DesktopAdapters desktop)
    : bundle_(LinuxBundle::forRunningExecutable()),
      log_(logName),
      helperAdapters_(mainQueue_, bundle_.bundlePath(),
                      makeNotifications(log_)),
      fileManager_(helperAdapters_.root()),
      tunnelAdapters_(bundle_, helperAdapters_.root(), mainQueue_,
                      systemTunnel(bundle_, helperAdapters_.root(), mainQueue_,
                                   log_, desktop)),
      urlOpener_(desktop.urlOpener ? desktop.urlOpener(log_) : nullptr),
      networkMonitor_(desktop.networkMonitor ? desktop.networkMonitor()
                                             : nullptr),
      secretStore_(desktop.secretStore ? desktop.secretStore() : nullptr),
      screens_(desktop.screens ? desktop.screens() : nullptr),
      sqlDatabases_(desktop.sqlDatabases ? desktop.sqlDatabases() : nullptr),
      statusItem_(desktop.statusItem ? desktop.statusItem(log_) : nullptr),
      localNotifications_(
          desktop.localNotifications ? desktop.localNotifications() : nullptr),
      desktopShare_(desktop.desktopShare ? desktop.desktopShare() : nullptr),
      reportSender_(desktop.reportSender ? desktop.reportSender() : nullptr) {
  if (!bundle_.infoError().empty()) log_.systemLog(bundle_.infoError());
  installCrashHandler();
  platform_.mainQueue = &mainQueue_;
  platform_.backgroundQueue = &backgroundQueue_;
  platform_.bundle = &bundle_;
  platform_.fileManager = &fileManager_;
  platform_.log = &log_;
  platform_.libraryLoader = &libraryLoader_;
  platform_.processInfo = &processInfo_;
  platform_.deviceFacts = &deviceFacts_;
  platform_.userDirectories = &userDirectories_;
  platform_.userFiles = &userFiles_;
  platform_.urlOpener = urlOpener_.get();
  platform_.networkMonitor = networkMonitor_.get();
  platform_.secretStore = secretStore_.get();
  platform_.screens = screens_.get();
  platform_.sqlDatabases = sqlDatabases_.get();
  platform_.statusItem = statusItem_.get();
  platform_.localNotifications = localNotifications_.get();
  platform_.desktopShare = desktopShare_.get();
  platform_.wallClock = &wallClock_;
  platform_.crashReports = crashReports_.get();
  platform_.reportSender = reportSender_.get();
  helperAdapters_.install(platform_);
  tunnelAdapters_.install(platform_);
  Platform::install(platform_);
}

void HostPlatform::installCrashHandler() {
  const std::string folder =
      appDataFile(&bundle_, &userDirectories_, "crash-reports");
  if (folder.empty()) return;
  const std::string build = buildName(bundle_);
  if (!CrashHandler::install(folder, build)) {
    log_.systemLog("crash reports: no folder of the user's own for them");
    return;
  }
  crashReports_ = std::make_unique<FileCrashReports>(folder);
}

}  // namespace zen
