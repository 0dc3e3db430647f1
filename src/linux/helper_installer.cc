#include "linux/helper_installer.h"

#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "helper_link/helper_protocol.h"
#include "linux/sd_bus_ptr.h"

namespace zen {
namespace {

constexpr char kPkexec[] = "/usr/bin/pkexec";
// pkexec's own statuses: the dialog was dismissed; not authorized (or no
// agent, or no polkit). The installer never exits with either.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;
// sd_bus_call counts in microseconds, so this is ten seconds, the longest the ping waits for a
// reply.
constexpr uint64_t kPolkitPingUsec = 10ull * 1000 * 1000;

// Carries the requested rights to blessJob(), which takes an empty list as no permission to
// install.
class GrantedAuthorization final : public Authorization {
 public:
  explicit GrantedAuthorization(std::vector<std::string> rights)
      : rights_(std::move(rights)) {}
  const std::vector<std::string>& rights() const override { return rights_; }

 private:
  std::vector<std::string> rights_;
};

std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return text;
    }
  }
}

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

struct HelperBlesser::RunResult {
  bool started = false;
  int exitStatus = -1;  // -1: ended by a signal
  std::string errorText;
};

HelperBlesser::RunResult HelperBlesser::run(
    const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  RunResult result;
  std::unique_lock lock(mutex_);
  if (ended_) {
    result.errorText = "The application is quitting.";
    return result;
  }
  gchar** env = g_get_environ();
  if (!busAddress_.empty()) {
    env = g_environ_setenv(env, "DBUS_SYSTEM_BUS_ADDRESS", busAddress_.c_str(),
                           TRUE);
  }
  GPid pid = 0;
  gint errFd = -1;
  GError* error = nullptr;
  // Started under the lock, so that endRunning() either sees it or comes
  // before it and keeps it from starting.
  result.started = g_spawn_async_with_pipes(
      nullptr, args.data(), env,
      static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD |
                               G_SPAWN_STDOUT_TO_DEV_NULL),
      nullptr, nullptr, &pid, nullptr, nullptr, &errFd, &error);
  g_strfreev(env);
  if (!result.started) {
    result.errorText = error ? error->message : "could not start";
    g_clear_error(&error);
    return result;
  }
  if (privileged_) running_.push_back(pid);
  lock.unlock();
  std::string err = readAll(errFd);
  close(errFd);
  // Waited for without reaping it, and taken off the list before it is
  // reaped, so that endRunning() never signals a pid that is free again.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  lock.lock();
  std::erase(running_, pid);
  lock.unlock();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.errorText = trimmed(err);
  return result;
}

namespace {

// Whether polkit's authority answers on the system bus (starting it if the
// bus can).
bool polkitAnswers() {
  sd_bus* raw = nullptr;
  if (sd_bus_open_system(&raw) < 0) return false;
  BusPtr bus(raw);
  sd_bus_message* call = nullptr;
  if (sd_bus_message_new_method_call(bus.get(), &call,
                                     "org.freedesktop.PolicyKit1",
                                     "/org/freedesktop/PolicyKit1/Authority",
                                     "org.freedesktop.DBus.Peer", "Ping") < 0) {
    return false;
  }
  BusMessagePtr ping(call);
  // A negative result covers an error reply and a timeout alike; the reply's content is not
  // needed.
  return sd_bus_call(bus.get(), ping.get(), kPolkitPingUsec, nullptr,
                     nullptr) >= 0;
}

}  // namespace

std::unique_ptr<Authorization> PolkitAuthorizationService::create(
    const std::vector<std::string>& rights, uint32_t) {
  // Only the preliminary request is tested here. A request with rights is granted unconditionally,
  // and pkexec may still refuse it later.
  if (rights.empty()) {
    if (access(kPkexec, X_OK) != 0 || !polkitAnswers()) return nullptr;
  }
  return std::make_unique<GrantedAuthorization>(rights);
}

std::unique_ptr<Authorization> SandboxAuthorizationService::create(
    const std::vector<std::string>& rights, uint32_t) {
  // The step follows from the request alone, not from a call count: no rights is step 1, any right
  // is step 2.
  const int step = rights.empty() ? 1 : 2;
  if (step == refuseAtStep_) return nullptr;
  return std::make_unique<GrantedAuthorization>(rights);
}

HelperBlesser::HelperBlesser(std::string helperProgram, SystemRoot root,
                             bool privileged, std::string busAddress)
    : helperProgram_(std::move(helperProgram)),
      root_(std::move(root)),
      privileged_(privileged),
      busAddress_(std::move(busAddress)) {}

std::optional<PlatformError> HelperBlesser::blessJob(
    const std::string& label, const Authorization& authorization) {
  if (label != kHelperServiceName || authorization.rights().empty()) {
    return PlatformError{kServiceManagementErrorDomain,
                         1,
                         "The installation of " + label + " is not authorized.",
                         {}};
  }
  std::vector<std::string> argv;
  if (privileged_) argv.push_back(kPkexec);
  argv.insert(argv.end(), {helperProgram_, "--install",
                           root_.root().empty() ? "/" : root_.root()});
  const RunResult result = run(argv);
  if (result.started && result.exitStatus == 0) return std::nullopt;
  if (privileged_ && result.started &&
      (result.exitStatus == kPkexecDismissed ||
       result.exitStatus == kPkexecNotAuthorized)) {
    return PlatformError{kServiceManagementErrorDomain,
                         kServiceManagementAuthorizationRefused,
                         result.exitStatus == kPkexecDismissed
                             ? "The authorization dialog was dismissed."
                             : "The installation was not authorized.",
                         {}};
  }
  return PlatformError{kServiceManagementErrorDomain,
                       2,
                       result.errorText.empty()
                           ? "The helper's installer failed."
                           : result.errorText,
                       {}};
}

void HelperBlesser::endRunning() {
  const std::lock_guard lock(mutex_);
  ended_ = true;
  // Only a pkexec still waiting for the administrator runs as this user and
  // takes the signal; once it runs the installer as root, the installation
  // goes on to its end.
  for (const pid_t pid : running_) kill(pid, SIGTERM);
}

}  // namespace zen
