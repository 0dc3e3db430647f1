#include "linux/provider_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "linux/fd_watch.h"
#include "linux/pidfd.h"
#include "linux/quiet_spawn.h"
#include "linux/sd_bus_ptr.h"
#include "linux/sd_bus_source.h"
#include "linux/secure_files.h"
#include "linux/user_runtime.h"

namespace zen {
namespace {

constexpr uint64_t kUnitCallTimeoutUsec = 10'000'000;

// A D-Bus address value: every byte outside the always-allowed set as %XX.
std::string escapeAddress(const std::string& value) {
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c) || std::strchr("-_/.\\*", c)) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02x", c);
      out += hex;
    }
  }
  return out;
}

std::string randomSuffix() {
  uint32_t value = 0;
  if (getrandom(&value, sizeof value, 0) != sizeof value) {
    value = static_cast<uint32_t>(getpid());
  }
  char text[9];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

}  // namespace

struct ProviderLauncher::UnitStart {
  ProviderLauncher* owner = nullptr;
  BusPtr bus;
  std::unique_ptr<SdBusSource> source;
  BusSlotPtr slot;
  std::vector<std::string> argv;
  Failed failed;
  std::string unit;
};

struct ProviderLauncher::Reaping {
  ProviderLauncher* owner = nullptr;
  pid_t pid = 0;
  files::UniqueFd pidfd;
  std::unique_ptr<FdWatch> watch;
  Failed failed;
};

ProviderLauncher::ProviderLauncher(std::string runtimeDir,
                                   GLibMainQueue& mainQueue,
                                   std::string logPath)
    : runtimeDir_(std::move(runtimeDir)),
      logPath_(std::move(logPath)),
      mainQueue_(mainQueue) {}

ProviderLauncher::~ProviderLauncher() {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  unitStarts_.clear();
  // What is left forks and exits at once: reaped here, or it would stay a
  // zombie of a host that lives on.
  for (auto& reaping : reapings_) {
    reaping->watch.reset();
    while (waitpid(reaping->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

std::optional<std::string> ProviderLauncher::launch(
    std::vector<std::string> argv, const std::string& unitPrefix,
    Failed failed) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (startUnit(argv, unitPrefix, failed)) return std::nullopt;
  return spawnDetached(std::move(argv), std::move(failed));
}

bool ProviderLauncher::startUnit(const std::vector<std::string>& argv,
                                 const std::string& unitPrefix,
                                 Failed& failed) {
  // The user's manager listens there, in a folder that is the user's alone.
  if (!openRuntimeFolder(runtimeDir_).ok()) return false;
  const std::string socketPath = runtimeDir_ + "/systemd/private";
  struct stat info {};
  if (lstat(socketPath.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) ||
      info.st_uid != geteuid()) {
    return false;
  }
  auto start = std::make_unique<UnitStart>();
  start->owner = this;
  start->argv = argv;
  start->unit = unitPrefix + "-" + randomSuffix() + ".service";
  sd_bus* raw = nullptr;
  int r = sd_bus_new(&raw);
  start->bus.reset(raw);
  if (r >= 0) {
    r = sd_bus_set_address(raw,
                           ("unix:path=" + escapeAddress(socketPath)).c_str());
  }
  if (r >= 0) r = sd_bus_start(raw);
  if (r < 0) return false;
  // Only the user's own manager is handed the provider's arguments.
  const auto peer = peerCredentials(sd_bus_get_fd(raw));
  if (!peer || peer->uid != geteuid()) return false;

  sd_bus_message* rawMessage = nullptr;
  r = sd_bus_message_new_method_call(
      raw, &rawMessage, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
      "org.freedesktop.systemd1.Manager", "StartTransientUnit");
  BusMessagePtr m(rawMessage);
  if (r >= 0)
    r = sd_bus_message_append(m.get(), "ss", start->unit.c_str(), "fail");
  if (r >= 0) r = sd_bus_message_open_container(m.get(), 'a', "(sv)");
  // "exec": the job fails when the program cannot be run. Collected when
  // it ends, however it ends.
  if (r >= 0) {
    r = sd_bus_message_append(m.get(), "(sv)(sv)(sv)", "Description", "s",
                              "Zentrio tunnel provider", "Type", "s", "exec",
                              "CollectMode", "s", "inactive-or-failed");
  }
  if (r >= 0) r = sd_bus_message_open_container(m.get(), 'r', "sv");
  if (r >= 0) r = sd_bus_message_append(m.get(), "s", "ExecStart");
  if (r >= 0) r = sd_bus_message_open_container(m.get(), 'v', "a(sasb)");
  if (r >= 0) r = sd_bus_message_open_container(m.get(), 'a', "(sasb)");
  if (r >= 0) r = sd_bus_message_open_container(m.get(), 'r', "sasb");
  if (r >= 0) r = sd_bus_message_append(m.get(), "s", argv[0].c_str());
  if (r >= 0) r = sd_bus_message_open_container(m.get(), 'a', "s");
  for (const auto& argument : argv) {
    if (r >= 0) r = sd_bus_message_append(m.get(), "s", argument.c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(m.get());  // as
  if (r >= 0) r = sd_bus_message_append(m.get(), "b", 0);  // no failure ignored
  if (r >= 0) r = sd_bus_message_close_container(m.get());  // (sasb)
  if (r >= 0) r = sd_bus_message_close_container(m.get());  // a(sasb)
  if (r >= 0) r = sd_bus_message_close_container(m.get());  // v
  if (r >= 0) r = sd_bus_message_close_container(m.get());  // (sv)
  if (r >= 0) r = sd_bus_message_close_container(m.get());  // a(sv)
  if (r >= 0) r = sd_bus_message_append(m.get(), "a(sa(sv))", 0);
  sd_bus_slot* slot = nullptr;
  if (r >= 0) {
    r = sd_bus_call_async(
        raw, &slot, m.get(),
        [](sd_bus_message* reply, void* userdata, sd_bus_error*) {
          auto* start = static_cast<UnitStart*>(userdata);
          start->owner->finished(
              start, !sd_bus_message_is_method_error(reply, nullptr));
          return 0;
        },
        start.get(), kUnitCallTimeoutUsec);
  }
  start->slot.reset(slot);
  if (r < 0) return false;
  start->source = std::make_unique<SdBusSource>(raw, mainQueue_.context());
  start->failed = std::move(failed);
  lastWay_ = "unit " + start->unit;
  unitStarts_.push_back(std::move(start));
  return true;
}

void ProviderLauncher::finished(UnitStart* start, bool started) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (!started) {
    // The manager would not: a process of its own, then. Should that fail
    // too, `failed` says so.
    (void)spawnDetached(start->argv, std::move(start->failed));
  }
  // Dropped on a turn of its own: its bus is the one calling.
  mainQueue_.post([alive = std::weak_ptr<bool>(alive_), this, start] {
    if (!alive.lock()) return;
    unitStarts_.remove_if([start](const auto& s) { return s.get() == start; });
  });
}

std::optional<std::string> ProviderLauncher::spawnDetached(
    std::vector<std::string> argv, Failed failed) {
  argv.emplace_back("--detach");
  if (!logPath_.empty()) {
    argv.emplace_back("--log");
    argv.push_back(logPath_);
  }
  // Nothing of the host's: no descriptor (a test runner's pipe held open
  // would wait for it), no terminal, a minimal environment (the host's is
  // not the provider's business).
  pid_t pid = 0;
  const int spawned = spawnQuiet(
      argv, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"}, -1, &pid);
  const std::string failedText = "cannot start the tunnel provider: ";
  if (spawned != 0) {
    std::string why = failedText + std::strerror(spawned);
    if (failed) std::move(failed)(why);
    return why;
  }
  lastWay_ = "detached";
  auto reaping = std::make_unique<Reaping>();
  reaping->owner = this;
  reaping->pid = pid;
  reaping->failed = std::move(failed);
  reaping->pidfd = files::UniqueFd(openPidfd(pid));
  if (!reaping->pidfd.valid()) {
    // No pidfd here: its first process only forks, so the wait is short.
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (status != 0 && reaping->failed) {
      std::move(reaping->failed)(failedText + "it exited at once");
    }
    return std::nullopt;
  }
  reaping->watch =
      std::make_unique<FdWatch>(reaping->pidfd.get(), mainQueue_.context(),
                                &ProviderLauncher::onExited, reaping.get());
  reapings_.push_back(std::move(reaping));
  return std::nullopt;
}

void ProviderLauncher::onExited(void* userdata, GIOCondition) {
  auto* reaping = static_cast<Reaping*>(userdata);
  int status = 0;
  const pid_t reaped = waitpid(reaping->pid, &status, WNOHANG);
  if (reaped == 0 || (reaped < 0 && errno == EINTR)) return;
  Failed failed = std::move(reaping->failed);
  ProviderLauncher* owner = reaping->owner;
  // Its watch is the one running: nothing of the reaping after this.
  owner->reapings_.remove_if(
      [reaping](const auto& r) { return r.get() == reaping; });
  if (status != 0 && failed) {
    std::move(failed)("cannot start the tunnel provider: it exited with " +
                      std::to_string(WIFEXITED(status)
                                         ? WEXITSTATUS(status)
                                         : 128 + WTERMSIG(status)));
  }
}

}  // namespace zen
