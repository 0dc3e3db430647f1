// PacketTunnel: the packet-tunnel provider process of the embedded
// fallback, one per user and tunnel configuration, outliving the hosts that
// start and stop it. A host starts it (a transient unit of the user's
// service manager, or with --detach a process of its own session) with
//   --folder DIR        the user's private folder in the runtime folder
//   --name NAME         its socket's name there
//   --store FILE        the tunnel store that lists its configuration
//   --configuration ID  that configuration's identifier
// It takes NAME.lock in DIR, so that one provider serves a configuration:
// a second one started at the same moment leaves to the first. Its socket
// appears under NAME only once it listens. It applies the setting commands,
// runs the STUN probe, answers every message once, and moves no packets.
// It ends on "stop", on SIGTERM or SIGINT, when no start comes, or when
// its lifetime ends it (packet_tunnel/provider_lifetime.h); status 0, or 1
// when it could not serve.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "linux/sd_bus_ptr.h"
#include "linux/user_runtime.h"
#include "packet_tunnel/provider_lifetime.h"
#include "packet_tunnel/provider_server.h"

namespace {

using zen::files::UniqueFd;
using namespace std::chrono_literals;

// Longer than a host's own wait for the tunnel to come up.
constexpr uint64_t kStartWaitUsec = 30'000'000;
// How long a provider that is ending may keep the lock from its successor.
constexpr auto kLockWait = 10s;

struct Arguments {
  std::string folder;
  std::string name;
  std::string store;
  std::string configuration;
  bool detach = false;
  std::string log;  // a detached provider's lines, instead of the system log
};

// A detached provider's standard error leads nowhere: its lines go to the
// system log then, or to the file it was given. A unit's standard error is
// the journal already.
bool toSystemLog = false;
int logFd = -1;

void say(const std::string& line) {
  if (logFd >= 0) {
    dprintf(logFd, "PacketTunnel: %s\n", line.c_str());
  } else if (toSystemLog) {
    syslog(LOG_NOTICE, "%s", line.c_str());
  } else {
    std::fprintf(stderr, "PacketTunnel: %s\n", line.c_str());
  }
}

std::optional<Arguments> parse(int argc, char** argv) {
  Arguments a;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--detach") {
      a.detach = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    std::string* value = flag == "--folder"          ? &a.folder
                         : flag == "--name"          ? &a.name
                         : flag == "--store"         ? &a.store
                         : flag == "--configuration" ? &a.configuration
                         : flag == "--log"           ? &a.log
                                                     : nullptr;
    if (!value) return std::nullopt;
    *value = argv[++i];
  }
  // A name is one entry of the folder, never a path.
  if (a.folder.empty() || a.name.empty() || a.store.empty() ||
      a.configuration.empty() || a.name.find('/') != std::string::npos ||
      a.name[0] == '.') {
    return std::nullopt;
  }
  return a;
}

// Whether a provider listens as `name` (one that takes no more connections
// still does).
bool connectable(int folderFd, const std::string& name) {
  UniqueFd probe(
      socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = zen::pathInFolder(folderFd, name);
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  return probe.valid() &&
         (connect(probe.get(), reinterpret_cast<sockaddr*>(&address),
                  sizeof address) == 0 ||
          errno == EAGAIN);
}

enum class Claim { kHeld, kServedAlready, kFailed };

// The configuration's lock, held for the provider's life. While another
// holds it: if that one serves, this one is not needed; otherwise it is
// ending, and is waited for.
Claim claim(int folderFd, const std::string& name, UniqueFd& lock) {
  lock = UniqueFd(openat(folderFd, (name + ".lock").c_str(),
                         O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) return Claim::kFailed;
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    if (flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return Claim::kHeld;
    if (errno != EWOULDBLOCK && errno != EINTR) return Claim::kFailed;
    if (connectable(folderFd, name)) return Claim::kServedAlready;
    if (std::chrono::steady_clock::now() > deadline) return Claim::kFailed;
    std::this_thread::sleep_for(10ms);
  }
}

// Listens under a name of its own, then takes NAME over whole, replacing a
// stale socket: a host that finds NAME finds it listening.
UniqueFd listenAs(int folderFd, const std::string& name, ino_t& inode) {
  UniqueFd listener(
      socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.valid()) return {};
  const std::string own = "." + name + "." + std::to_string(getpid());
  unlinkat(folderFd, own.c_str(), 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = zen::pathInFolder(folderFd, own);
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  struct stat info {};
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address),
           sizeof address) != 0 ||
      listen(listener.get(), 16) != 0 ||
      renameat(folderFd, own.c_str(), folderFd, name.c_str()) != 0 ||
      fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    unlinkat(folderFd, own.c_str(), 0);
    return {};
  }
  inode = info.st_ino;
  return listener;
}

// Its socket goes with it, unless another has taken the name since.
void unlinkIfOurs(int folderFd, const std::string& name, ino_t inode) {
  struct stat info {};
  if (fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      info.st_ino == inode) {
    unlinkat(folderFd, name.c_str(), 0);
  }
}

int onStopSignal(sd_event_source*, const signalfd_siginfo*, void* userdata) {
  static_cast<zen::provider::ProviderServer*>(userdata)->end("signalled");
  return 0;
}

int serve(const Arguments& a) {
  zen::files::Opened folder = zen::openRuntimeFolder(a.folder);
  if (!folder.ok()) {
    say(folder.error);
    return 1;
  }
  const int folderFd = folder.fd.get();
  UniqueFd lock;
  switch (claim(folderFd, a.name, lock)) {
    case Claim::kServedAlready:
      return 0;
    case Claim::kFailed:
      say("cannot take the lock of " + a.name + ": " + std::strerror(errno));
      return 1;
    case Claim::kHeld:
      break;
  }
  ino_t inode = 0;
  UniqueFd listener = listenAs(folderFd, a.name, inode);
  if (!listener.valid()) {
    say("cannot listen as " + a.name + ": " + std::strerror(errno));
    return 1;
  }
  sd_event* rawEvent = nullptr;
  int r = sd_event_new(&rawEvent);
  zen::EventPtr event(rawEvent);
  if (r < 0) return 1;
  auto server = std::make_unique<zen::provider::ProviderServer>(
      event.get(), std::move(listener));
  zen::provider::ProviderLifetime lifetime(
      event.get(), [&](const char* why) { server->end(why); });
  r = server->start(kStartWaitUsec);
  for (int signal : {SIGTERM, SIGINT}) {
    if (r >= 0) {
      r = sd_event_add_signal(event.get(), nullptr, signal, &onStopSignal,
                              server.get());
    }
  }
  if (r >= 0) r = lifetime.watchSocket(folderFd, a.name, inode);
  if (r >= 0) r = lifetime.watchConfiguration(a.store, a.configuration);
  // Without sd-login there is no logout to follow; the other ends remain.
  if (r >= 0 && lifetime.watchLogout() < 0) {
    say("cannot follow the user's logins");
  }
  if (r < 0) {
    say(std::string("cannot serve: ") + std::strerror(-r));
    unlinkIfOurs(folderFd, a.name, inode);
    return 1;
  }
  if (server->endReason().empty()) sd_event_loop(event.get());
  say("ended: " + server->endReason());
  // Found no more, and its successor may start at once; then the hosts
  // hear the end, and the probes still running are joined.
  unlinkIfOurs(folderFd, a.name, inode);
  lock = UniqueFd();
  server.reset();
  return 0;
}

// A process of its own session, no longer its starter's child: the host's
// end, or its terminal's, is not its own.
bool detach() {
  setsid();
  const pid_t child = fork();
  if (child < 0) return false;
  if (child > 0) _exit(0);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = parse(argc, argv);
  if (!arguments) {
    std::fprintf(stderr,
                 "usage: %s --folder DIR --name NAME --store FILE "
                 "--configuration ID [--detach [--log FILE]]\n",
                 argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  umask(077);
  if (chdir("/") != 0) return 1;
  if (arguments->detach) {
    openlog("PacketTunnel", LOG_PID, LOG_USER);
    toSystemLog = true;
    if (!arguments->log.empty()) {
      // The user's own file, never one a link leads to.
      logFd =
          open(arguments->log.c_str(),
               O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    }
    if (!detach()) return 1;
  }
  // Heard through the loop instead.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  // What escapes (memory exhausted, a broken invariant) ends the provider
  // with a line instead of an abort; its hosts see it go.
  try {
    return serve(*arguments);
  } catch (const std::exception& e) {
    say(std::string("ended: ") + e.what());
    return 1;
  }
}
