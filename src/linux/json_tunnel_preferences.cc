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
#include <variant>

namespace zen {
namespace {

using Json = nlohmann::json;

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

// Writes `text` to `path` through a temporary file in the same folder,
// fsync and rename; then syncs the folder so the rename itself is durable.
std::optional<std::string> replaceFile(const std::string& path,
                                       const std::string& text) {
  const std::filesystem::path target(path);
  std::string temporary = path + ".XXXXXX";
  const int fd = mkstemp(temporary.data());
  if (fd < 0) return systemError("Cannot create " + temporary);
  bool ok = fchmod(fd, 0644) == 0;
  size_t written = 0;
  while (ok && written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) written += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  std::optional<std::string> failure;
  if (!ok) failure = systemError("Cannot write " + temporary);
  close(fd);
  if (!failure && rename(temporary.c_str(), path.c_str()) != 0) {
    failure = systemError("Cannot replace " + path);
  }
  if (failure) {
    unlink(temporary.c_str());
    return failure;
  }
  const int dir = open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return std::nullopt;
}

// Holds the store's lock file exclusively while alive.
class StoreLock {
 public:
  explicit StoreLock(const std::string& path)
      : fd_(open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC,
                 0644)) {
    if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~StoreLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the lock
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace

JsonTunnelPreferences::JsonTunnelPreferences(std::string path,
                                             std::string owner)
    : path_(std::move(path)), owner_(std::move(owner)) {}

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
  const StoreLock lock(path_);
  if (!lock.held()) {
    std::move(completion)(
        configuration,
        storeError(systemError("The tunnel preferences cannot be locked")));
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
