// SecureStoragePlugin: the secure-storage plug-in's method and event
// channels as its macOS implementation serves them, over the desktop's
// secret service in place of the keychain. Calls run one after another in
// the order they came, as on the Mac's one queue, so that a read after a
// write sees it. Main queue only.
#pragma once

#include <deque>
#include <memory>

#include "base/once_callback.h"
#include "engine/method_channel.h"
#include "engine/plugin_registrar.h"

namespace zen {

class SecretStore;

inline constexpr char kSecureStorageChannel[] =
    "plugins.it_nomads.com/flutter_secure_storage";
inline constexpr char kSecureStorageEventsChannel[] =
    "plugins.it_nomads.com/flutter_secure_storage/events";
// The service a caller's options name when they name none, as the package
// names it.
inline constexpr char kDefaultSecureStorageAccount[] =
    "flutter_secure_storage_service";
// The code of every failure of the secret service, as the package names a
// failure of the keychain.
inline constexpr char kSecurityResultCode[] = "Unexpected security result code";

class SecureStoragePlugin final
    : public std::enable_shared_from_this<SecureStoragePlugin> {
 public:
  static void registerWithRegistrar(engine::PluginRegistrar& registrar,
                                    SecretStore& store);

  explicit SecureStoragePlugin(SecretStore& store);

  void handle(const engine::MethodCall& call, engine::MethodResultPtr result);

 private:
  struct Request;
  struct Methods;  // the channel's method table

  // Runs `operation` once those before it have finished; it calls its
  // closure when it has.
  void enqueue(OnceCallback<void(OnceClosure finished)> operation);
  void runNext();

  SecretStore& store_;
  std::deque<OnceCallback<void(OnceClosure)>> waiting_;
  bool running_ = false;
};

}  // namespace zen
