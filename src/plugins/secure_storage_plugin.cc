#include "plugins/secure_storage_plugin.h"

#include "engine/event_channel.h"
#include "platform/secret_store.h"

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

void SecureStoragePlugin::handle(const engine::MethodCall& call,
                                 engine::MethodResultPtr result) {
  const std::string& method = call.method;
  if (method == "isProtectedDataAvailable") {
    result->success(true);
    return;
  }
  static const EncodableMap kNone;
  const auto* arguments = call.arguments.getIf<EncodableMap>();
  const EncodableMap& map = arguments ? *arguments : kNone;
  const EncodableValue* optionsValue = map.find("options");
  const auto* options =
      optionsValue ? optionsValue->getIf<EncodableMap>() : nullptr;
  const std::string* account =
      options ? textIn(*options, "accountName") : nullptr;
  const std::string* group = options ? textIn(*options, "groupId") : nullptr;
  SecretAddress address{account ? *account : kDefaultSecureStorageAccount,
                        group ? std::optional(*group) : std::nullopt, ""};
  const std::string* key = textIn(map, "key");
  const std::string* value = textIn(map, "value");
  if (key) address.key = *key;

  auto missing = [&](const char* message) {
    result->error(kMissingParameterCode, message);
  };
  auto self = shared_from_this();
  if (method == "read" || method == "containsKey") {
    // The check for a key is a read that tells only whether there was one,
    // and whose failure says only the service's message, as on a Mac.
    const bool check = method == "containsKey";
    if (!key) {
      return missing(check ? "containsKey requires key parameter"
                           : "read requires key parameter");
    }
    enqueue([self, address, check,
             result = std::move(result)](OnceClosure finished) mutable {
      self->store_.read(
          address,
          [check, result = std::move(result), finished = std::move(finished)](
              std::optional<std::string> secret,
              std::optional<SecretFailure> failure) mutable {
            if (failure) {
              answerFailure(*result, *failure, check);
            } else if (check) {
              result->success(secret.has_value());
            } else {
              result->success(engine::nullableText(secret));
            }
            std::move(finished)();
          });
    });
  } else if (method == "write" || method == "delete" || method == "deleteAll") {
    if (method == "write" && (!key || !value)) {
      return missing("write requires key and value parameters");
    }
    if (method == "delete" && !key) {
      return missing("delete requires key parameter");
    }
    const std::string secret = value ? *value : std::string();
    enqueue([self, address, secret, method,
             result = std::move(result)](OnceClosure finished) mutable {
      SecretStore::Done done =
          [result = std::move(result), finished = std::move(finished)](
              std::optional<SecretFailure> failure) mutable {
            if (failure) {
              answerFailure(*result, *failure, false);
            } else {
              result->success();
            }
            std::move(finished)();
          };
      if (method == "write") {
        self->store_.write(address, secret, std::move(done));
      } else if (method == "delete") {
        self->store_.remove(address, std::move(done));
      } else {
        self->store_.removeAll(address.service, address.group, std::move(done));
      }
    });
  } else if (method == "readAll") {
    enqueue([self, address,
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
  } else {
    result->notImplemented();
  }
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
