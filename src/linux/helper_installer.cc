/*
 * Grants authorization objects and runs the bundled helper as its own installer in a child
 * process. A caller first asks create() for no rights, which tests whether polkit can be reached,
 * then asks for the install right and passes the result to blessJob(). The polkit grant is only a
 * record of the rights requested: the real decision falls when pkexec runs. The child's exit
 * status and stderr become the PlatformError.
 */
#include "linux/helper_installer.h"

#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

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

// When `started` is false the exit status means nothing and errorText holds the spawn error;
// otherwise errorText is the child's trimmed stderr.
struct RunResult {
  bool started = false;
  int exitStatus = -1;  // -1: ended by a signal
  std::string errorText;
};

// Runs argv (no shell, no intermediate process) and waits for it; `busAddress`,
// when given, is the child's system bus.
RunResult run(const std::vector<std::string>& argv,
              const std::string& busAddress = "") {
  // These pointers borrow the strings in argv, which outlive the synchronous spawn.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  // The spawn call finds the end of the arguments by this null.
  args.push_back(nullptr);
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  RunResult result;
  gchar** env = g_get_environ();
  if (!busAddress.empty()) {
    // Changes only the copied environment; this process keeps its own bus address. The call may
    // reallocate the array, so its result replaces env.
    env = g_environ_setenv(env, "DBUS_SYSTEM_BUS_ADDRESS", busAddress.c_str(),
                           TRUE);
  }
  // Without a search-path flag the program must be given by path. Stdout is discarded and stderr
  // is collected for the error message.
  result.started =
      g_spawn_sync(nullptr, args.data(), env,
                   static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL),
                   nullptr, nullptr, nullptr, &err, &status, &error);
  g_strfreev(env);
  if (!result.started) {
    result.errorText = error ? error->message : "could not start";
    g_clear_error(&error);
    return result;
  }
  // A child killed by a signal has no exit code, so -1 keeps it from passing for success.
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // g_strstrip trims in place and returns the same buffer, so the text is copied before that
  // buffer is freed.
  result.errorText = err ? g_strstrip(err) : "";
  g_free(err);
  return result;
}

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
  // Stops before any process starts. An authorization from the preliminary request has no rights
  // and is turned away here with code 1.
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
  const RunResult result = run(argv, busAddress_);
  if (result.started && result.exitStatus == 0) return std::nullopt;
  // 126 and 127 mean a refusal only when pkexec was run. Without it they are the child's own
  // statuses and fall through to the general failure below.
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
  // Reached when the child could not start, died by a signal or exited with another status. Exit
  // status 3 with "disk full" on stderr, for example, gives code 2 and that text.
  return PlatformError{kServiceManagementErrorDomain,
                       2,
                       result.errorText.empty()
                           ? "The helper's installer failed."
                           : result.errorText,
                       {}};
}

}  // namespace zen
