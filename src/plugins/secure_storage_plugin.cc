#include "plugins/secure_storage_plugin.h"

#include "engine/event_channel.h"
#include "platform/secret_store.h"
#include "plugins/method_table.h"

namespace zen {
namespace {

using engine::EncodableMap;
using engine::EncodableValue;

constexpr char kMissingParameterCode[] = "Missing Parameter";

using engine::textIn;

// The keychain's availability never changes under a running session here
// (the keyring is unlocked with the session): listeners are accepted and
// hear nothing, as a Mac's listeners while its data stays available.
class AvailabilityStream final : public engine::StreamHandler {
 public:
  std::optional<engine::MethodError> onListen(
      const EncodableValue&, std::unique_ptr<engine::EventSink>) override {
    return std::nullopt;
  }
  std::optional<engine::MethodError> onCancel(const EncodableValue&) override {
    return std::nullopt;
  }
};

void answerFailure(engine::MethodResult& result, const SecretFailure& failure,
                   bool plainMessage) {
  result.error(kSecurityResultCode,
               plainMessage ? failure.message
                            : "Code: " + std::to_string(failure.code) +
                                  ", Message: " + failure.message,
               failure.code);
}

}  // namespace

void SecureStoragePlugin::registerWithRegistrar(
    engine::PluginRegistrar& registrar, SecretStore& store) {
  // The messenger keeps the handlers, and they the plug-in.
  auto plugin = std::make_shared<SecureStoragePlugin>(store);
  engine::MethodChannel(registrar.messenger(), kSecureStorageChannel)
      .setMethodCallHandler([plugin](const engine::MethodCall& call,
                                     engine::MethodResultPtr result) {
        plugin->handle(call, std::move(result));
      });
  engine::EventChannel(registrar.messenger(), kSecureStorageEventsChannel)
      .setStreamHandler(std::make_shared<AvailabilityStream>());
}

SecureStoragePlugin::SecureStoragePlugin(SecretStore& store) : store_(store) {}

// What every method reads: the item's address (account, group and key)
// and the value to write.
struct SecureStoragePlugin::Request {
  SecretAddress address;
  const std::string* key = nullptr;
  const std::string* value = nullptr;
};

struct SecureStoragePlugin::Methods {
  using Result = engine::MethodResultPtr;
  using Handler = void (*)(SecureStoragePlugin& self, const Request& request,
                           Result result);

  static void protectedDataAvailable(SecureStoragePlugin&, const Request&,
                                     Result result) {
    result->success(true);
  }

  // The check for a key is a read that tells only whether there was one,
  // and whose failure says only the service's message, as on a Mac.
  template <bool kCheck>
  static void read(SecureStoragePlugin& self, const Request& request,
                   Result result) {
    if (!request.key) {
      return result->error(kMissingParameterCode,
                           kCheck ? "containsKey requires key parameter"
                                  : "read requires key parameter");
    }
    self.enqueue([self = self.shared_from_this(), address = request.address,
                  result = std::move(result)](OnceClosure finished) mutable {
      self->store_.read(
          address, [result = std::move(result), finished = std::move(finished)](
                       std::optional<std::string> secret,
                       std::optional<SecretFailure> failure) mutable {
            if (failure) {
              answerFailure(*result, *failure, kCheck);
            } else if (kCheck) {
              result->success(secret.has_value());
            } else {
              result->success(engine::nullableText(secret));
            }
            std::move(finished)();
          });
    });
  }

  // Runs `change` on the store in its turn and answers null or its failure.
  static void changeInTurn(
      SecureStoragePlugin& self, Result result,
      OnceCallback<void(SecretStore& store, SecretStore::Done done)> change) {
    self.enqueue([self = self.shared_from_this(), change = std::move(change),
                  result = std::move(result)](OnceClosure finished) mutable {
      std::move(change)(
          self->store_,
          [result = std::move(result), finished = std::move(finished)](
              std::optional<SecretFailure> failure) mutable {
            if (failure) {
              answerFailure(*result, *failure, false);
            } else {
              result->success();
            }
            std::move(finished)();
          });
    });
  }

  static void write(SecureStoragePlugin& self, const Request& request,
                    Result result) {
    if (!request.key || !request.value) {
      return result->error(kMissingParameterCode,
                           "write requires key and value parameters");
    }
    changeInTurn(self, std::move(result),
                 [address = request.address, secret = *request.value](
                     SecretStore& store, SecretStore::Done done) mutable {
                   store.write(address, secret, std::move(done));
                 });
  }

  static void remove(SecureStoragePlugin& self, const Request& request,
                     Result result) {
    if (!request.key) {
      return result->error(kMissingParameterCode,
                           "delete requires key parameter");
    }
    changeInTurn(self, std::move(result),
                 [address = request.address](SecretStore& store,
                                             SecretStore::Done done) mutable {
                   store.remove(address, std::move(done));
                 });
  }

  static void removeAll(SecureStoragePlugin& self, const Request& request,
                        Result result) {
    changeInTurn(self, std::move(result),
                 [address = request.address](SecretStore& store,
                                             SecretStore::Done done) mutable {
                   store.removeAll(address.service, address.group,
                                   std::move(done));
                 });
  }

  static void readAll(SecureStoragePlugin& self, const Request& request,
                      Result result) {
    self.enqueue([self = self.shared_from_this(), address = request.address,
                  result = std::move(result)](OnceClosure finished) mutable {
      self->store_.readAll(
          address.service, address.group,
          [result = std::move(result), finished = std::move(finished)](
              std::map<std::string, std::string> secrets,
              std::optional<SecretFailure> failure) mutable {
            if (failure) {
              answerFailure(*result, *failure, false);
            } else {
              EncodableMap map;
              for (auto& [key, secret] : secrets) {
                // The Mac's wrapping keys are its own business, never the
                // caller's.
                if (key.starts_with("fss.wrapped.")) continue;
                map.append(key, std::move(secret));
              }
              result->success(std::move(map));
            }
            std::move(finished)();
          });
    });
  }

  static constexpr MethodEntry<Handler> kTable[] = {
      {"isProtectedDataAvailable", protectedDataAvailable},
      {"read", read<false>},
      {"containsKey", read<true>},
      {"write", write},
      {"delete", remove},
      {"deleteAll", removeAll},
      {"readAll", readAll},
  };
};

void SecureStoragePlugin::handle(const engine::MethodCall& call,
                                 engine::MethodResultPtr result) {
  const auto* handler = findMethod(Methods::kTable, call.method);
  if (!handler) return result->notImplemented();
  static const EncodableMap kNone;
  const auto* arguments = call.arguments.getIf<EncodableMap>();
  const EncodableMap& map = arguments ? *arguments : kNone;
  const EncodableValue* optionsValue = map.find("options");
  const auto* options =
      optionsValue ? optionsValue->getIf<EncodableMap>() : nullptr;
  const std::string* account =
      options ? textIn(*options, "accountName") : nullptr;
  const std::string* group = options ? textIn(*options, "groupId") : nullptr;
  Request request{{account ? *account : kDefaultSecureStorageAccount,
                   group ? std::optional(*group) : std::nullopt, ""},
                  textIn(map, "key"),
                  textIn(map, "value")};
  if (request.key) request.address.key = *request.key;
  (*handler)(*this, request, std::move(result));
}

void SecureStoragePlugin::enqueue(
    OnceCallback<void(OnceClosure finished)> operation) {
  waiting_.push_back(std::move(operation));
  if (!running_) runNext();
}

void SecureStoragePlugin::runNext() {
  if (waiting_.empty()) {
    running_ = false;
    return;
  }
  running_ = true;
  auto operation = std::move(waiting_.front());
  waiting_.pop_front();
  std::move(operation)([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->runNext();
  });
}

}  // namespace zen
