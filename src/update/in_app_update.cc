#include "update/in_app_update.h"

#include "engine/guarded_result.h"
#include "helper_link/helper_connection.h"
#include "helper_link/install_helper.h"
#include "platform/file_manager.h"
#include "platform/frozen_names.h"
#include "platform/main_queue.h"
#include "platform/process_info.h"

namespace zen {
namespace {

constexpr char kInvalidArgument[] = "INVALID_ARGUMENT";
constexpr char kInvalidArgumentMessage[] = "Invalid arguments";
constexpr char kInstallationError[] = "XPC_CONNECTION_ERROR";
constexpr auto& kProxyError = frozen::kConnectionErrorCode;
constexpr auto& kNoProxyMessage = frozen::kNoProxyMessage;
constexpr char kInstallFailed[] = "INSTALL_FAILED";
constexpr char kInstallFailedMessage[] = "Installer failed";
constexpr char kTimeout[] = "TIMEOUT";
constexpr char kTimeoutMessage[] = "Installer operation timed out";

// The installer path when the arguments are a map from texts to texts that
// holds one; none otherwise. A null counts as a value that is not text.
std::optional<std::string> installerPath(const engine::EncodableValue& args) {
  const auto* map = args.getIf<engine::EncodableMap>();
  if (!map) return std::nullopt;
  // Every entry is checked, not just the wanted one, so an unrelated value can reject the call:
  // {"installerPath": "/x", "force": true} gives none.
  for (const engine::EncodableEntry& entry : *map) {
    if (!entry.key.getIf<std::string>() || !entry.value.getIf<std::string>()) {
      return std::nullopt;
    }
  }
  const engine::EncodableValue* path = map->find("installerPath");
  if (!path) return std::nullopt;
  // The dereference relies on the loop above having found text in every value. An empty path is
  // still returned as a path.
  return *path->getIf<std::string>();
}

}  // namespace

InAppUpdate::InAppUpdate(const Platform& platform)
    : platform_(platform), xpcService_(ZENXPC::fromBundle(*platform.bundle)) {}

void InAppUpdate::registerWithRegistrar(engine::PluginRegistrar& registrar,
                                        const Platform& platform) {
  auto channel = std::make_shared<engine::MethodChannel>(
      registrar.messenger(), kInAppUpdateChannelName);
  // Must be owned by a shared_ptr: otherwise weak_from_this() in connect() would be empty and an
  // invalidated connection would never be dropped.
  auto instance = std::make_shared<InAppUpdate>(platform);
  instance->channel_ = channel;
  registrar.addMethodCallDelegate(instance, *channel);
}

void InAppUpdate::handleMethodCall(const engine::MethodCall& call,
                                   engine::MethodResultPtr result) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (call.method != kInAppUpdateMethod) {
    result->notImplemented();
    return;
  }
  handleInAppUpdate(call.arguments, std::move(result));
}

void InAppUpdate::handleInAppUpdate(const engine::EncodableValue& arguments,
                                    engine::MethodResultPtr result) {
  const std::optional<std::string> path = installerPath(arguments);
  if (!path) {
    result->error(kInvalidArgument, kInvalidArgumentMessage);
    return;
  }
  // Runs before the result is moved into its wrapper, since connect() answers on it directly when
  // the installation fails.
  if (!connect(*result)) return;
  engine::SharedResult call = engine::guardResult(std::move(result));
  // The proxy's error handler runs on the main queue: it answers directly.
  std::shared_ptr<ZENHelperProtocol> proxy =
      xpcConnection_ ? xpcConnection_->remoteObjectProxy(
                           [call](const PlatformError& error) {
                             call->claim([&](engine::MethodResult& r) {
                               r.error(kProxyError, error.localizedDescription);
                             });
                           })
                     : nullptr;
  if (!proxy) {
    call->claim(
        [](engine::MethodResult& r) { r.error(kProxyError, kNoProxyMessage); });
    return;
  }
  proxy->inAppUpdate(
      *path, platform_.processInfo->processIdentifier(),
      [call](std::optional<PlatformError> error) {
        call->claim([&](engine::MethodResult& r) {
          // Code and message are the same for every error the helper reports; only the details
          // carry its text.
          if (error) {
            r.error(kInstallFailed, kInstallFailedMessage,
                    engine::EncodableValue(error->localizedDescription));
          } else {
            r.success();
          }
        });
      });
  // Bounds the wait at 40 seconds from the request. A reply at 41 seconds finds the result claimed
  // and changes nothing.
  platform_.mainQueue->postDeadline(kInAppUpdateTimeout, call->answered(),
                                    [call] {
                                      call->claim([](engine::MethodResult& r) {
                                        r.error(kTimeout, kTimeoutMessage);
                                      });
                                    });
}

bool InAppUpdate::connect(engine::MethodResult& result) {
  if (xpcConnection_) return true;
  if (!helperInstalled(*platform_.fileManager)) {
    if (std::optional<HelperLinkError> error = installHelper(platform_)) {
      result.error(kInstallationError, error->description());
      return false;
    }
  }
  std::weak_ptr<InAppUpdate> weak = weak_from_this();
  // No interruption handling here; after an invalidation the next call
  // opens a new connection.
  xpcConnection_ = xpcService_.makeConnection(platform_, nullptr, [weak] {
    if (auto self = weak.lock()) self->dropConnection();
  });
  return true;
}

void InAppUpdate::dropConnection() {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  // Moving the member out empties it before invalidate() runs, so a nested call would find nothing
  // to drop and the next connect() makes a new connection.
  if (std::shared_ptr<HelperConnection> connection =
          std::move(xpcConnection_)) {
    connection->invalidate();
  }
}

}  // namespace zen
