#include "linux/provider_folder.h"

#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "linux/user_runtime.h"

namespace zen {

ProviderFolder::ProviderFolder(std::string runtimeDir, GMainContext* context,
                               Appeared appeared)
    : runtimeDir_(std::move(runtimeDir)),
      context_(context),
      appeared_(std::move(appeared)) {
  open();
}

ProviderFolder::~ProviderFolder() = default;

void ProviderFolder::open() {
  watch_.reset();
  inotify_ = files::UniqueFd();
  folder_ = files::UniqueFd();
  files::Opened runtime = openRuntimeFolder(runtimeDir_);
  if (!runtime.ok()) {
    problem_ = runtime.error;
    return;
  }
  files::Opened folder = openPrivateFolder(runtime.fd.get(), "zentrio");
  if (!folder.ok()) {
    problem_ = folder.error;
    return;
  }
  // Watched before anything is started, so that no appearance is missed.
  files::UniqueFd inotify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify.valid() ||
      inotify_add_watch(inotify.get(),
                        pathInFolder(folder.fd.get(), ".").c_str(),
                        IN_MOVED_TO | IN_CREATE | IN_DELETE_SELF |
                            IN_MOVE_SELF | IN_ONLYDIR) < 0) {
    problem_ =
        std::string("cannot watch ") + path() + ": " + std::strerror(errno);
    return;
  }
  folder_ = std::move(folder.fd);
  inotify_ = std::move(inotify);
  watch_ = std::make_unique<FdWatch>(inotify_.get(), context_,
                                     &ProviderFolder::onEvents, this);
  problem_.clear();
}

std::optional<std::string> ProviderFolder::problem() {
  if (!folder_.valid()) open();
  if (folder_.valid()) return std::nullopt;
  return problem_;
}

files::UniqueFd ProviderFolder::connect(const std::string& name) {
  if (!folder_.valid()) {
    errno = ENOENT;
    return {};
  }
  files::UniqueFd fd(
      socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return {};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = pathInFolder(folder_.get(), name);
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  // A listening local socket takes it at once; one whose backlog is full
  // (a provider that stopped accepting) counts as none, never as a wait.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address),
                sizeof address) != 0) {
    return {};
  }
  return fd;
}

void ProviderFolder::onEvents(void* userdata, GIOCondition) {
  auto* self = static_cast<ProviderFolder*>(userdata);
  alignas(inotify_event) char buffer[4096];
  std::vector<std::string> names;
  bool gone = false;
  for (;;) {
    const ssize_t n = read(self->inotify_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
        gone = true;
      } else if (event->len > 0 && event->name[0] != '.') {
        names.emplace_back(event->name);
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  if (gone) {
    // Looked for again at the next start; nothing more is heard until then.
    self->problem_ = self->path() + " was removed";
    self->folder_ = files::UniqueFd();
    self->watch_.reset();  // this handler's own watch: nothing after this
    self->inotify_ = files::UniqueFd();
  }
  for (const auto& name : names) self->appeared_(name);
}

}  // namespace zen
