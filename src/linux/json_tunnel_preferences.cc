#include "linux/json_tunnel_preferences.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <variant>

#include "linux/secure_files.h"
#include "platform/main_queue.h"

namespace zen {
namespace {

using Json = nlohmann::json;

// Only its owner reads it: the store holds what the tunnel is started with.
constexpr mode_t kStoreMode = 0600;
constexpr std::chrono::milliseconds kLockRetry{25};
// Within the five seconds every caller's channel call waits at most.
constexpr std::chrono::milliseconds kLockWait{4000};

PlatformError storeError(const std::string& what) {
  return {kVPNErrorDomain, kConfigurationReadWriteFailed, what, {}};
}

std::string systemError(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// The whole store, or why it cannot be used. A missing file is an empty
// store; one that does not parse is an error, never taken as empty.
std::variant<Json, PlatformError> readStore(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) {
    return Json{{"configurations", Json::array()}};
  }
  std::ifstream in(path);
  if (!in) {
    return storeError("The tunnel preferences at " + path + " cannot be read.");
  }
  Json store = Json::parse(in, nullptr, false);
  if (store.is_discarded() || !store.is_object() ||
      !store.contains("configurations") ||
      !store["configurations"].is_array()) {
    return storeError("The tunnel preferences at " + path +
                      " are not readable JSON.");
  }
  return store;
}

// A member of the given type, else the fallback: the store is shared with
// other programs, so a member of another type is read as absent.
std::string textOf(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

bool flagOf(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::optional<TunnelConfiguration> fromJson(const Json& entry) {
  if (!entry.is_object() || !entry.value("identifier", Json()).is_string() ||
      !entry.value("enabled", Json()).is_boolean()) {
    return std::nullopt;
  }
  TunnelConfiguration c;
  c.identifier = entry["identifier"].get<std::string>();
  c.enabled = entry["enabled"].get<bool>();
  c.localizedDescription = textOf(entry, "localizedDescription");
  if (const auto p = entry.find("protocolConfiguration");
      p != entry.end() && p->is_object()) {
    TunnelProtocolConfiguration protocol;
    if (const auto a = p->find("serverAddress");
        a != p->end() && a->is_string()) {
      protocol.serverAddress = a->get<std::string>();
    }
    protocol.disconnectOnSleep = flagOf(*p, "disconnectOnSleep");
    c.protocolConfiguration = protocol;
  }
  return c;
}

Json toJson(const TunnelConfiguration& c, const std::string& owner) {
  Json entry = {{"identifier", c.identifier},
                {"owner", owner},
                {"enabled", c.enabled},
                {"localizedDescription", c.localizedDescription}};
  if (c.protocolConfiguration) {
    Json protocol = {
        {"disconnectOnSleep", c.protocolConfiguration->disconnectOnSleep}};
    if (c.protocolConfiguration->serverAddress) {
      protocol["serverAddress"] = *c.protocolConfiguration->serverAddress;
    }
    entry["protocolConfiguration"] = protocol;
  }
  return entry;
}

std::string newIdentifier() {
  std::ifstream random("/proc/sys/kernel/random/uuid");
  std::string id;
  std::getline(random, id);
  return id;
}

// Writes `text` to `path` whole: an exclusive temporary beside it, fsync,
// rename, fsync of the folder; a failed write or fsync is the error.
std::optional<std::string> replaceFile(const std::string& path,
                                       const std::string& text) {
  const std::filesystem::path target(path);
  files::UniqueFd folder(
      open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return systemError("Cannot open the folder of " + path);
  return files::replaceFileAt(folder.get(), target.filename().string(),
                              kStoreMode, files::bytesWriter(text));
}

// The store's lock file, held exclusively while alive, when it could be
// taken at once; never waited for.
class StoreLock {
 public:
  explicit StoreLock(const std::string& path)
      : fd_(open((path + ".lock").c_str(),
                 O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kStoreMode)) {
    if (fd_.valid() && flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      busy_ = errno == EWOULDBLOCK;
      fd_ = files::UniqueFd();
    }
  }
  bool held() const { return fd_.valid(); }
  // Another program holds it: worth another try.
  bool busy() const { return busy_; }

 private:
  files::UniqueFd fd_;  // closing releases the lock
  bool busy_ = false;
};

}  // namespace

JsonTunnelPreferences::JsonTunnelPreferences(std::string path,
                                             std::string owner,
                                             MainQueue* retryQueue)
    : path_(std::move(path)),
      owner_(std::move(owner)),
      retryQueue_(retryQueue),
      alive_(std::make_shared<bool>(true)) {}

void JsonTunnelPreferences::loadAll(LoadCompletion completion) {
  auto store = readStore(path_);
  if (auto* error = std::get_if<PlatformError>(&store)) {
    std::move(completion)({}, *error);
    return;
  }
  std::vector<TunnelConfiguration> mine;
  for (const Json& entry : std::get<Json>(store)["configurations"]) {
    if (!entry.is_object() || textOf(entry, "owner") != owner_) continue;
    if (auto configuration = fromJson(entry)) {
      mine.push_back(std::move(*configuration));
    }
  }
  std::move(completion)(std::move(mine), std::nullopt);
}

void JsonTunnelPreferences::save(const TunnelConfiguration& configuration,
                                 SaveCompletion completion) {
  std::error_code ignored;
  std::filesystem::create_directories(
      std::filesystem::path(path_).parent_path(), ignored);
  attemptSave(configuration, std::move(completion), 0);
}

void JsonTunnelPreferences::attemptSave(TunnelConfiguration configuration,
                                        SaveCompletion completion,
                                        int attempt) {
  const StoreLock lock(path_);
  if (!lock.held()) {
    const bool again = lock.busy() && (attempt + 1) * kLockRetry <= kLockWait;
    if (again && retryQueue_) {
      // Tried again later from the queue: the caller's thread is never held.
      retryQueue_->postAfter(
          kLockRetry, [this, alive = std::weak_ptr<bool>(alive_),
                       configuration = std::move(configuration),
                       completion = std::move(completion), attempt]() mutable {
            if (alive.lock()) {
              attemptSave(std::move(configuration), std::move(completion),
                          attempt + 1);
            }
          });
      return;
    }
    if (again) {
      // No queue (a worker thread): a short wait of its own, bounded too.
      std::this_thread::sleep_for(kLockRetry);
      attemptSave(std::move(configuration), std::move(completion), attempt + 1);
      return;
    }
    std::move(completion)(
        configuration,
        storeError(
            lock.busy()
                ? "The tunnel preferences are locked by another "
                  "program."
                : systemError("The tunnel preferences cannot be locked")));
    return;
  }
  auto store = readStore(path_);
  if (auto* error = std::get_if<PlatformError>(&store)) {
    std::move(completion)(configuration, *error);
    return;
  }
  Json& entries = std::get<Json>(store)["configurations"];
  TunnelConfiguration saved = configuration;
  if (saved.identifier.empty()) saved.identifier = newIdentifier();
  bool replaced = false;
  for (Json& entry : entries) {
    if (entry.is_object() && textOf(entry, "identifier") == saved.identifier &&
        textOf(entry, "owner") == owner_) {
      entry = toJson(saved, owner_);
      replaced = true;
      break;
    }
  }
  if (!replaced) entries.push_back(toJson(saved, owner_));
  if (auto failure = replaceFile(path_, std::get<Json>(store).dump(2))) {
    std::move(completion)(configuration, storeError(*failure));
    return;
  }
  std::move(completion)(std::move(saved), std::nullopt);
}

}  // namespace zen
