#include "packet_tunnel/provider_lifetime.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "linux/user_runtime.h"

namespace zen::provider {
namespace {

constexpr uint32_t kSelfGone =
    IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

bool loggedIn(uid_t uid) {
  char* state = nullptr;
  if (sd_uid_get_state(uid, &state) < 0) return false;
  const bool online =
      std::strcmp(state, "online") == 0 || std::strcmp(state, "active") == 0;
  std::free(state);
  return online;
}

}  // namespace

bool configurationRemoved(const std::string& storePath,
                          const std::string& identifier) {
  const int fd = open(storePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR;
  std::string text;
  char buffer[8192];
  ssize_t n = 0;
  while ((n = read(fd, buffer, sizeof buffer)) > 0 ||
         (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  if (n < 0) return false;
  const auto store = nlohmann::json::parse(text, nullptr, false);
  if (!store.is_object()) return false;
  const auto entries = store.find("configurations");
  if (entries == store.end() || !entries->is_array()) return false;
  for (const auto& entry : *entries) {
    if (!entry.is_object()) continue;
    const auto it = entry.find("identifier");
    if (it != entry.end() && it->is_string() && *it == identifier) return false;
  }
  return true;
}

ProviderLifetime::ProviderLifetime(sd_event* event, End end)
    : event_(event), end_(std::move(end)) {}

ProviderLifetime::~ProviderLifetime() {
  loginSource_.reset();
  if (login_) sd_login_monitor_unref(login_);
}

void ProviderLifetime::endOnce(const char* why) {
  if (std::exchange(ended_, true)) return;
  end_(why);
}

int ProviderLifetime::watchConfiguration(std::string storePath,
                                         std::string identifier) {
  const std::filesystem::path path(storePath);
  storePath_ = std::move(storePath);
  storeName_ = path.filename().string();
  identifier_ = std::move(identifier);
  sd_event_source* source = nullptr;
  // The store is replaced through a rename, so its folder is what is
  // watched.
  const int r = sd_event_add_inotify(
      event_, &source, path.parent_path().c_str(),
      IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
          IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR,
      &ProviderLifetime::onStore, this);
  storeSource_.reset(source);
  if (r < 0) return r;
  if (configurationRemoved(storePath_, identifier_)) {
    endOnce("its configuration was removed");
  }
  return 0;
}

int ProviderLifetime::onStore(sd_event_source*, const inotify_event* event,
                              void* userdata) {
  auto* self = static_cast<ProviderLifetime*>(userdata);
  const bool self_gone = (event->mask & kSelfGone) != 0;
  if (!self_gone && (event->len == 0 || self->storeName_ != event->name)) {
    return 0;
  }
  if (configurationRemoved(self->storePath_, self->identifier_)) {
    self->endOnce("its configuration was removed");
  }
  return 0;
}

int ProviderLifetime::watchSocket(int folderFd, std::string name, ino_t inode) {
  folderFd_ = folderFd;
  socketName_ = std::move(name);
  socketInode_ = inode;
  sd_event_source* source = nullptr;
  const int r = sd_event_add_inotify(
      event_, &source, pathInFolder(folderFd_, ".").c_str(),
      IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE_SELF |
          IN_MOVE_SELF | IN_ONLYDIR,
      &ProviderLifetime::onFolder, this);
  folderSource_.reset(source);
  if (r < 0) return r;
  if (socketGone()) endOnce("its socket is gone");
  return 0;
}

bool ProviderLifetime::socketGone() const {
  struct stat info {};
  return fstatat(folderFd_, socketName_.c_str(), &info, AT_SYMLINK_NOFOLLOW) !=
             0 ||
         info.st_ino != socketInode_ || info.st_nlink == 0;
}

int ProviderLifetime::onFolder(sd_event_source*, const inotify_event* event,
                               void* userdata) {
  auto* self = static_cast<ProviderLifetime*>(userdata);
  // A folder moved or removed can no longer be found by a host.
  if ((event->mask & kSelfGone) != 0) {
    self->endOnce("its folder is gone");
  } else if (event->len > 0 && self->socketName_ == event->name &&
             self->socketGone()) {
    self->endOnce("its socket is gone");
  }
  return 0;
}

int ProviderLifetime::watchLogout() {
  if (!loggedIn(getuid())) return 0;
  int r = sd_login_monitor_new("uid", &login_);
  if (r < 0) return r;
  sd_event_source* source = nullptr;
  r = sd_event_add_io(
      event_, &source, sd_login_monitor_get_fd(login_),
      static_cast<uint32_t>(sd_login_monitor_get_events(login_)),
      &ProviderLifetime::onLogin, this);
  loginSource_.reset(source);
  return r < 0 ? r : 0;
}

int ProviderLifetime::onLogin(sd_event_source*, int, uint32_t, void* userdata) {
  auto* self = static_cast<ProviderLifetime*>(userdata);
  sd_login_monitor_flush(self->login_);
  if (!loggedIn(getuid())) self->endOnce("its user logged out");
  return 0;
}

}  // namespace zen::provider
