// Platform: the set of ports a process wires in at its entry. The process
// installs it once, before the main loop runs; the logic reads it through
// current(). Ports are owned by the process entry and outlive every reader.
#pragma once

namespace zen {

class AuthorizationService;
class BackgroundQueue;
class Bundle;
class CrashReports;
class DesktopShare;
class DeviceFacts;
class DynamicLibraryLoader;
class FileManager;
class LocalNotifications;
class Log;
class MainQueue;
class NetworkMonitor;
class ProcessInfo;
class ReportSender;
class Screens;
class SecretStore;
class SqlDatabases;
class StatusItem;
class ServiceManagement;
class TunnelPreferences;
class UrlOpener;
class UserDirectories;
class UserFiles;
class WallClock;
class UserNotificationCenter;
class VPNConnections;
class HelperConnectionFactory;

struct Platform {
  MainQueue* mainQueue = nullptr;
  BackgroundQueue* backgroundQueue = nullptr;
  const Bundle* bundle = nullptr;
  const FileManager* fileManager = nullptr;
  Log* log = nullptr;
  DynamicLibraryLoader* libraryLoader = nullptr;
  HelperConnectionFactory* connections = nullptr;
  AuthorizationService* authorization = nullptr;
  ServiceManagement* serviceManagement = nullptr;
  UserNotificationCenter* notifications = nullptr;
  const ProcessInfo* processInfo = nullptr;
  TunnelPreferences* tunnelPreferences = nullptr;
  VPNConnections* vpnConnections = nullptr;
  const DeviceFacts* deviceFacts = nullptr;
  const UserDirectories* userDirectories = nullptr;
  UserFiles* userFiles = nullptr;
  const WallClock* wallClock = nullptr;
  CrashReports* crashReports = nullptr;
  // Only where a desktop session runs the host's window.
  UrlOpener* urlOpener = nullptr;
  NetworkMonitor* networkMonitor = nullptr;
  SecretStore* secretStore = nullptr;
  Screens* screens = nullptr;
  SqlDatabases* sqlDatabases = nullptr;
  StatusItem* statusItem = nullptr;
  LocalNotifications* localNotifications = nullptr;
  DesktopShare* desktopShare = nullptr;
  ReportSender* reportSender = nullptr;

  // Installs the process's ports. Call once, from the process entry, before
  // anything asks for current().
  static void install(const Platform& platform);
  // The installed ports. Asking before install() is a contract violation.
  static const Platform& current();
};

}  // namespace zen
