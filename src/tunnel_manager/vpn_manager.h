// VPNManager: the host's in-process tunnel driver. It wraps the core library
// on both back-ends and, on the extension back-end, finds, creates or
// re-enables the tunnel configuration, starts and stops it, watches its
// status and talks to its provider. Main queue only: the platform completes
// there too, so its completions reach the caller with no further hop, and
// the manager asserts that they do.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/once_callback.h"
#include "base/sequence_checker.h"
#include "platform/platform_error.h"
#include "platform/tunnel_preferences.h"
#include "platform/vpn_connection.h"
#include "tunnel_manager/core_library.h"

namespace zen {

class Bundle;
class Log;
struct Platform;

using OptionalText = std::optional<std::string>;

// The server address that marks this application's tunnel configuration.
inline constexpr char kTunnelServerAddress[] = "Zentrio";
inline constexpr int64_t kManagerNotFound = -1;
inline constexpr char kManagerNotFoundDescription[] = "VPN Manager not found";

// Declares the getter `name()` and setter `setName()` of a text setting.
#define ZEN_TEXT_PROPERTY(name, Name)                                \
 public:                                                             \
  const OptionalText& name() const { return name##_; }               \
  void set##Name(OptionalText value) { name##_ = std::move(value); } \
                                                                     \
 private:                                                            \
  OptionalText name##_;

class VPNManager final : public std::enable_shared_from_this<VPNManager> {
 public:
  using ErrorCompletion = OnceCallback<void(std::optional<PlatformError>)>;
  using ReloadHandler = OnceCallback<void(std::optional<TunnelConfiguration>,
                                          std::optional<PlatformError>)>;
  using StunCompletion = OnceCallback<void(std::optional<nlohmann::json>,
                                           std::optional<PlatformError>)>;

  // Takes the bundle, library loader, log, tunnel preferences and VPN
  // connections of `platform`. The core library is looked for at the
  // bundle's private-frameworks path (the empty text when it has none)
  // followed by "/core.dylib".
  explicit VPNManager(const Platform& platform);
  VPNManager(const VPNManager&) = delete;
  VPNManager& operator=(const VPNManager&) = delete;

  static std::string corePath(const Bundle& bundle);

  // The core library.

  // Stores the five device fields (absent stays absent) and initialises the
  // core with them, an absent value passed as the empty text.
  void tunnelInit(const OptionalText& deviceApp, const OptionalText& deviceName,
                  const OptionalText& deviceBrand,
                  const OptionalText& deviceModel,
                  const OptionalText& deviceOsVersion);
  // The core's text for `property` (the empty text when absent); none when
  // the core cannot answer or its bytes are not UTF-8.
  OptionalText tunnelProperty(const OptionalText& property);
  OptionalText getTunnelVersion();

  // The tunnel configuration.

  // Loads this application's configuration for `operation` ("access",
  // "start", "stop", "sethive", "settoken", "setforce", "setrule",
  // "sendStunRequest"); only "access" and "start" create or re-enable it.
  // `handler` runs exactly once.
  void reload(const std::string& operation, ReloadHandler handler);
  // Registers the status observer, once for the life of the manager.
  void statusChangeObserverInit();
  // Hears each status change of this application's tunnel the observer
  // sees (for the host's own tray); none before the observer is registered.
  void setStatusListener(std::function<void(VPNStatus)> listener) {
    statusListener_ = std::move(listener);
  }
  void access(ErrorCompletion completion);
  void start(const OptionalText& tlsMode, ErrorCompletion completion);
  void stop(ErrorCompletion completion);
  void status(OnceCallback<void(bool connected)> completion);

  // Provider messages.

  void setHive(OptionalText ip, OptionalText port, OptionalText hive,
               OptionalText dnsProtocol, OptionalText uploadSpeedLimit,
               OptionalText downloadSpeedLimit, OptionalText ipv6Enable,
               ErrorCompletion completion);
  void setToken(OptionalText app, OptionalText uid, OptionalText token,
                OptionalText device, OptionalText version,
                ErrorCompletion completion);
  void setForce(OptionalText state, ErrorCompletion completion);
  void setRule(OptionalText rules, ErrorCompletion completion);
  void setCidrRule(OptionalText cidrRules, ErrorCompletion completion);
  void sendStunRequest(const OptionalText& server, const OptionalText& port,
                       bool preferIPv6, StunCompletion completion);

  bool connected() const { return connected_; }
  void setConnected(bool value) { connected_ = value; }
  const std::shared_ptr<void>& statusChangeObserver() const {
    return statusChangeObserver_;
  }

  ZEN_TEXT_PROPERTY(tlsMode, TlsMode)
  ZEN_TEXT_PROPERTY(ip, Ip)
  ZEN_TEXT_PROPERTY(port, Port)
  ZEN_TEXT_PROPERTY(hive, Hive)
  ZEN_TEXT_PROPERTY(dnsProtocol, DnsProtocol)
  ZEN_TEXT_PROPERTY(uploadSpeedLimit, UploadSpeedLimit)
  ZEN_TEXT_PROPERTY(downloadSpeedLimit, DownloadSpeedLimit)
  ZEN_TEXT_PROPERTY(ipv6Enable, Ipv6Enable)
  ZEN_TEXT_PROPERTY(app, App)
  ZEN_TEXT_PROPERTY(token, Token)
  ZEN_TEXT_PROPERTY(uid, Uid)
  ZEN_TEXT_PROPERTY(device, Device)
  ZEN_TEXT_PROPERTY(version, Version)
  ZEN_TEXT_PROPERTY(state, State)
  ZEN_TEXT_PROPERTY(rules, Rules)
  ZEN_TEXT_PROPERTY(cidrRules, CidrRules)
  ZEN_TEXT_PROPERTY(deviceApp, DeviceApp)
  ZEN_TEXT_PROPERTY(deviceName, DeviceName)
  ZEN_TEXT_PROPERTY(deviceBrand, DeviceBrand)
  ZEN_TEXT_PROPERTY(deviceModel, DeviceModel)
  ZEN_TEXT_PROPERTY(deviceOsVersion, DeviceOsVersion)

 public:
  // The start options as the fields are now, for a connection in `status`.
  StartOptions startOptions(VPNStatus status) const;

 private:
  // The configuration this application creates when it has none.
  TunnelConfiguration newConfiguration() const;
  void finishCreation(const std::string& operation, ReloadHandler handler,
                      TunnelConfiguration saved,
                      std::optional<PlatformError> error);
  void onStatusChange(const std::shared_ptr<VPNConnection>& connection);
  // Locates the configuration for `operation`; a locating error goes to
  // `completion`, otherwise `step` runs with the configuration's connection
  // and the completion.
  using LocatedStep = OnceCallback<void(std::shared_ptr<VPNConnection>,
                                        ErrorCompletion completion)>;
  void withConnection(const std::string& operation, ErrorCompletion completion,
                      LocatedStep step);
  // Locates the configuration and, while connected, sends `command`.
  void sendCommand(const std::string& operation, std::string command,
                   ErrorCompletion completion);
  std::shared_ptr<VPNConnection> connectionOf(
      const TunnelConfiguration& configuration) const;

  const Bundle& bundle_;
  Log& log_;
  TunnelPreferences* preferences_;
  VPNConnections* connections_;
  CoreLibrary core_;
  bool connected_ = false;
  std::shared_ptr<void> statusChangeObserver_;
  std::function<void(VPNStatus)> statusListener_;
  SequenceChecker sequence_;
};

#undef ZEN_TEXT_PROPERTY

}  // namespace zen
