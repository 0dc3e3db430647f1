#include "tunnel_manager/vpn_manager.h"

#include <algorithm>

#include "base/contract.h"
#include "base/utf8.h"
#include "platform/bundle.h"
#include "platform/log.h"
#include "platform/platform.h"

namespace zen {
namespace {

// A failed core call and an answer in unreadable bytes both end as none, so callers cannot tell
// them apart.
OptionalText validText(OptionalText bytes) {
  if (bytes && !isValidUtf8(*bytes)) return std::nullopt;
  return bytes;
}

// The match is on the exact address that newConfiguration writes. If that constant changed,
// entries saved earlier would no longer be recognised, and access or start would create another
// one.
bool isOurs(const TunnelConfiguration& configuration) {
  const auto& protocol = configuration.protocolConfiguration;
  return protocol && protocol->serverAddress == kTunnelServerAddress;
}

// Only these operations may create or re-enable the configuration.
bool mayCreate(const std::string& operation) {
  return operation == "access" || operation == "start";
}

}  // namespace

// Static because the constructor calls it while the members are still being initialised.
std::string VPNManager::corePath(const Bundle& bundle) {
  return bundle.privateFrameworksPath().value_or("") + "/" +
         CoreLibrary::kFileName;
}

// Keeps references and pointers to the platform's objects, not copies, so they must outlive the
// manager. The bundle, log and library loader are dereferenced here and must not be null; the
// preferences and connections are only stored.
VPNManager::VPNManager(const Platform& platform)
    : bundle_(*platform.bundle),
      log_(*platform.log),
      preferences_(platform.tunnelPreferences),
      connections_(platform.vpnConnections),
      core_(corePath(*platform.bundle), *platform.libraryLoader,
            *platform.log) {}

void VPNManager::tunnelInit(const OptionalText& deviceApp,
                            const OptionalText& deviceName,
                            const OptionalText& deviceBrand,
                            const OptionalText& deviceModel,
                            const OptionalText& deviceOsVersion) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  // The fields are stored before the core is called, so they hold the new values even when the
  // library cannot be opened.
  setDeviceApp(deviceApp);
  setDeviceName(deviceName);
  setDeviceBrand(deviceBrand);
  setDeviceModel(deviceModel);
  setDeviceOsVersion(deviceOsVersion);
  // Takes its argument by reference: the pointer must refer to the caller's text, as a copy would
  // be gone before the core reads it.
  auto text = [](const OptionalText& v) { return v ? v->c_str() : ""; };
  core_.tunnelInit(text(deviceApp), text(deviceName), text(deviceBrand),
                   text(deviceModel), text(deviceOsVersion));
}

OptionalText VPNManager::tunnelProperty(const OptionalText& property) {
  return validText(core_.tunnelProperty(property ? property->c_str() : ""));
}

OptionalText VPNManager::getTunnelVersion() {
  return validText(core_.tunnelVersion());
}

TunnelConfiguration VPNManager::newConfiguration() const {
  TunnelConfiguration configuration;
  // Enabled from the start, so a new entry needs one save and not a second one to enable it.
  configuration.enabled = true;
  configuration.localizedDescription =
      bundle_.localizedString(kTunnelServerAddress, kTunnelServerAddress);
  configuration.protocolConfiguration =
      TunnelProtocolConfiguration{kTunnelServerAddress,
                                  /*disconnectOnSleep=*/false};
  return configuration;
}

std::shared_ptr<VPNConnection> VPNManager::connectionOf(
    const TunnelConfiguration& configuration) const {
  return connections_->connectionFor(configuration);
}

// Each path moves the handler into exactly one continuation, which is what makes it run once. A
// new branch must do the same and then return.
void VPNManager::reload(const std::string& operation, ReloadHandler handler) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  // The operation is captured by copy because the caller's string may be gone when the platform
  // answers.
  preferences_->loadAll(
      [self = shared_from_this(), operation, handler = std::move(handler)](
          std::vector<TunnelConfiguration> all,
          std::optional<PlatformError> error) mutable {
        ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(self->sequence_);
        // A failed load ends the operation even for access and start: without the list, nobody
        // knows whether an entry exists, and creating one could duplicate it.
        if (error) {
          std::move(handler)(std::nullopt, std::move(error));
          return;
        }
        // Entries without a protocol or server address are skipped; the first
        // one marked as ours is the configuration.
        const auto found = std::find_if(all.begin(), all.end(), isOurs);
        if (found != all.end()) {
          TunnelConfiguration configuration = std::move(*found);
          // A disabled configuration found by an operation that may not enable
          // it is handed over as it is: stop still reaches its connection, and
          // the messages find it not connected or fail to send.
          if (configuration.enabled || !mayCreate(operation)) {
            std::move(handler)(std::move(configuration), std::nullopt);
            return;
          }
          configuration.enabled = true;
          // The callback keeps its own copy of the configuration to hand over if the save fails.
          self->preferences_->save(
              configuration, [configuration, handler = std::move(handler)](
                                 TunnelConfiguration saved,
                                 std::optional<PlatformError> error) mutable {
                // After a failed save the handler gets a configuration and an error together, so
                // it must test the error and not the absence of a configuration.
                std::move(handler)(error ? configuration : std::move(saved),
                                   std::move(error));
              });
          return;
        }
        if (mayCreate(operation)) {
          TunnelConfiguration created = self->newConfiguration();
          self->preferences_->save(
              created, [self, operation, created, handler = std::move(handler)](
                           TunnelConfiguration saved,
                           std::optional<PlatformError> error) mutable {
                self->finishCreation(operation, std::move(handler),
                                     error ? created : std::move(saved),
                                     std::move(error));
              });
          return;
        }
        // The error's domain is the bundle identifier, or the empty text when the bundle has none.
        PlatformError notFound{
            self->bundle_.infoString("CFBundleIdentifier").value_or(""),
            kManagerNotFound,
            kManagerNotFoundDescription,
            {}};
        // Logged before the error is moved into the handler on the next line.
        self->log_.systemLog("[vpn] reload init " + notFound.describe());
        std::move(handler)(std::nullopt, std::move(notFound));
      });
}

void VPNManager::finishCreation(const std::string& operation,
                                ReloadHandler handler,
                                TunnelConfiguration saved,
                                std::optional<PlatformError> error) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  // A failed save registers no observer. With an observer already in place, even start takes the
  // saved entry from here, without a second load.
  if (error || statusChangeObserver()) {
    if (!error) statusChangeObserverInit();
    std::move(handler)(std::move(saved), std::move(error));
    return;
  }
  statusChangeObserverInit();
  // The observer is registered before this second load, which also bounds the repetition: if the
  // entry were missing again, the next creation would find the token set and finish in the branch
  // above.
  if (operation == "start") {
    // Start works on the entry as the preferences now hold it.
    reload(operation, std::move(handler));
    return;
  }
  std::move(handler)(std::move(saved), std::nullopt);
}

void VPNManager::statusChangeObserverInit() {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  // The token doubles as the mark that registration was done. A second registration would handle
  // each status change twice.
  if (statusChangeObserver_) return;
  // The registration is never removed. It refers to the manager weakly: the
  // manager owns its token, and a strong reference would be a cycle that
  // never frees either (the VPN channel keeps the manager for the process's
  // life anyway).
  statusChangeObserver_ = connections_->addStatusObserver(
      [weak =
           weak_from_this()](const std::shared_ptr<VPNConnection>& connection) {
        if (auto self = weak.lock()) self->onStatusChange(connection);
      });
}

void VPNManager::onStatusChange(
    const std::shared_ptr<VPNConnection>& connection) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (!isOurs(connection->manager())) return;  // another application's
  const bool nowConnected = connection->status() == VPNStatus::kConnected;
  // Losing the tunnel may mean another configuration displaced ours or ours
  // was removed: access re-enables or re-creates it.
  if (connected() && !nowConnected) access([](std::optional<PlatformError>) {});
  setConnected(nowConnected);
  if (statusListener_) statusListener_(connection->status());
}

void VPNManager::withConnection(const std::string& operation,
                                ErrorCompletion completion, LocatedStep step) {
  reload(operation, [self = shared_from_this(), step = std::move(step),
                     completion = std::move(completion)](
                        std::optional<TunnelConfiguration> configuration,
                        std::optional<PlatformError> error) mutable {
    // The error decides, even if a configuration came with it: after a failed save the step does
    // not run and the completion gets the error.
    if (error) {
      std::move(completion)(std::move(error));
      return;
    }
    // Holds because reload hands over a configuration whenever it reports no error.
    ZEN_CHECK(configuration.has_value(), "a located configuration");
    std::move(step)(self->connectionOf(*configuration), std::move(completion));
  });
}

void VPNManager::access(ErrorCompletion completion) {
  withConnection(
      "access", std::move(completion),
      [self = shared_from_this()](auto connection, auto completion) {
        // Needed here as well as in finishCreation, since reload registers nothing when the entry
        // already existed.
        self->statusChangeObserverInit();
        // Sets the flag from the present status, so that commands can rely on it before the first
        // notification. A tunnel that is still connecting counts as not connected.
        self->setConnected(connection->status() == VPNStatus::kConnected);
        std::move(completion)(std::nullopt);
      });
}

}  // namespace zen
