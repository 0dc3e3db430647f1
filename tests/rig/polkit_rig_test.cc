// The privileged boundary against the real polkitd and the real system bus
// daemon, inside an isolated root (tests/rig/polkit_rig.sh): the helper
// installed through pkexec after one prompt, driven by the user at the seat,
// and refused to everyone else. The cases share the rig but not what the
// cases before them left (see SetUp): they run in any order.
#include <fcntl.h>
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/rig/rig_support.h"

namespace zen::rig {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kHost[] = "/usr/lib/zentrio/bin/zentrio-host";
constexpr char kInstaller[] = "/usr/lib/zentrio/libexec/com.zentrio.mac.helper";
constexpr char kInstalled[] =
    "/usr/local/libexec/zentrio/com.zentrio.mac.helper";
constexpr char kActivation[] =
    "/usr/local/share/dbus-1/system-services/com.zentrio.mac.helper.service";
constexpr char kCore[] = "/usr/lib/zentrio/lib/core.dylib";
constexpr char kHelperName[] = "com.zentrio.mac.helper";
// The interface's "on", as the seat's host gets it.
constexpr char kOn[] =
    "on {\"tlsMode\":\"31\",\"dnsMode\":\"\",\"useProxy\":\"false\"}";

class PolkitRigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (unavailable()) return;
    seat_ = std::make_unique<LoginSession>("c1", "zenactive", true);
    away_ = std::make_unique<LoginSession>("c2", "zeninactive", false);
    // The person at the seat answers prompts through this agent.
    agent_ = std::make_unique<Child>(
        Child::Options{{ZEN_RIG_AUTH_AGENT, "c1"}, "root", seat_.get(), {}});
    agentReady_ = agent_->readLine(10000) == "registered";
  }
  static void TearDownTestSuite() {
    agent_.reset();
    away_.reset();
    seat_.reset();
  }
  // Every case starts from the same rig, whatever the cases before it did
  // or failed to undo: polkitd running with the seat's agent registered,
  // the rig's answers and prompts reset, and no helper running (so no
  // polkit answer it kept and no tunnel state). Whether the helper is
  // installed is the case's to say, first: installHelper() or
  // removeHelper().
  void SetUp() override {
    if (auto why = unavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(agentReady_)
        << "the rig's authentication agent did not register";
    if (!polkitRunning()) restartPolkit();
    writeFile("/run/zen-rig/prompts", "");
    writeFile("/run/zen-rig/agent-answer", "approve");
    writeFile("/run/zen-rig/install-answer", "ask");
    stopHelper();
  }

  // The helper installed as the administrator's answer to the prompt
  // installs it (the bundle's installer, run as root), unless it is.
  static void installHelper() {
    if (fs::exists(kInstalled)) return;
    ASSERT_EQ(shell(std::string(kInstaller) + " --install /"), 0);
  }

  // No helper installed: the program and its activation file gone, the bus
  // told. Its bus policy and polkit actions stay, as an uninstall by hand
  // would leave them; a new installation writes them again.
  static void removeHelper() {
    std::error_code ignored;
    fs::remove(kInstalled, ignored);
    fs::remove(kActivation, ignored);
    fs::remove("/usr/local/libexec/zentrio", ignored);
    fs::remove("/usr/local/libexec", ignored);  // only when empty
    ASSERT_EQ(shell("dbus-send --system --print-reply "
                    "--dest=org.freedesktop.DBus /org/freedesktop/DBus "
                    "org.freedesktop.DBus.ReloadConfig >/dev/null"),
              0);
  }

  // The headless host as the user at the seat, with no sandbox switch.
  static std::unique_ptr<Child> host() {
    return std::make_unique<Child>(
        Child::Options{{kHost}, "zenactive", seat_.get(), {}});
  }

  // One call through the host; its JSON answer line.
  static std::string ask(Child& host, const std::string& line) {
    host.send(line);
    return host.readLineStartingWith("{").value_or("(no answer)");
  }

  static std::string prompts() { return readFile("/run/zen-rig/prompts"); }

  // polkitd back, and the seat's agent registered with it again.
  static void restartPolkit() {
    startPolkit();
    ASSERT_EQ(agent_->readLine(10000), "registered");
  }

  static std::unique_ptr<LoginSession> seat_;
  static std::unique_ptr<LoginSession> away_;
  static std::unique_ptr<Child> agent_;
  static bool agentReady_;
};

std::unique_ptr<LoginSession> PolkitRigTest::seat_;
std::unique_ptr<LoginSession> PolkitRigTest::away_;
std::unique_ptr<Child> PolkitRigTest::agent_;
bool PolkitRigTest::agentReady_ = false;

constexpr char kEmptyRefused[] =
    "{\"error\":{\"code\":\"xpc_connection_error\",\"details\":null,"
    "\"message\":\"Helper installation error. Unable to get a valid empty "
    "authorization reference to load Helper daemon\"}}";
constexpr char kLoadingRefused[] =
    "{\"error\":{\"code\":\"xpc_connection_error\",\"details\":null,"
    "\"message\":\"Helper installation error. Unable to get a valid loading "
    "authorization reference to load Helper daemon\"}}";
constexpr char kInstallFailed[] =
    "{\"error\":{\"code\":\"xpc_connection_error\",\"details\":null,"
    "\"message\":\"Helper installation error. Error while installing the "
    "Helper: The helper cannot be installed: ";

struct InstallRefusal {
  const char* name;
  std::function<void()> arrange;
  std::function<void()> restore;
  const char* answer;
  const char* detail;  // more of the answer, or ""
  int prompts;
};

TEST_F(PolkitRigTest, EachRefusedInstallationSaysWhichStepFailed) {
  removeHelper();
  const InstallRefusal cases[] = {
      {"polkit is not running", stopPolkit, restartPolkit, kEmptyRefused, "",
       0},
      {"the administrator's rule says no",
       [] { writeFile("/run/zen-rig/install-answer", "no"); }, nullptr,
       kLoadingRefused, "", 0},
      {"the dialog is dismissed",
       [] { writeFile("/run/zen-rig/agent-answer", "cancel"); }, nullptr,
       kLoadingRefused, "", 1},
      {"a folder on the way is a symbolic link",
       [] {
         fs::create_directories("/tmp/elsewhere");
         fs::create_directory_symlink("/tmp/elsewhere", "/usr/local/libexec");
       },
       [] { fs::remove("/usr/local/libexec"); }, kInstallFailed,
       "/usr/local/libexec is a symbolic link.", 1},
      {"a folder on the way belongs to another user",
       [] {
         ASSERT_EQ(chown("/etc/dbus-1/system.d", uidOf("zenother"), 0), 0);
       },
       [] { ASSERT_EQ(chown("/etc/dbus-1/system.d", 0, 0), 0); },
       kInstallFailed, "is owned by user", 1},
  };
  for (const InstallRefusal& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile("/run/zen-rig/prompts", "");
    if (c.arrange) c.arrange();
    auto h = host();
    const std::string answer = ask(*h, "set_force_routing {\"state\":\"on\"}");
    EXPECT_THAT(answer, StartsWith(c.answer));
    EXPECT_THAT(answer, HasSubstr(c.detail));
    const std::string asked = prompts();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), '\n'), c.prompts);
    EXPECT_FALSE(fs::exists(kInstalled));
    EXPECT_FALSE(fs::exists("/tmp/elsewhere/zentrio"));
    h->closeInput();
    EXPECT_EQ(h->wait(), 0);
    if (c.restore) c.restore();
    writeFile("/run/zen-rig/install-answer", "ask");
    writeFile("/run/zen-rig/agent-answer", "approve");
  }
}

// The install action lets pkexec run the bundle's installer only to
// install: run any other way, it is just a program, and pkexec asks the
// administrator as for any other (here the dialog is dismissed).
TEST_F(PolkitRigTest, TheInstallActionCoversOnlyTheInstallation) {
  removeHelper();
  writeFile("/run/zen-rig/install-answer", "yes");
  writeFile("/run/zen-rig/agent-answer", "cancel");
  for (const char* arguments : {"", " --help"}) {
    SCOPED_TRACE(arguments);
    writeFile("/run/zen-rig/prompts", "");
    // pkexec asks for its parent: a shell in the seat's session.
    Child pkexec({{"/bin/sh", "-c",
                   std::string("/usr/bin/pkexec ") + kInstaller + arguments +
                       "; exit $?"},
                  "zenactive",
                  seat_.get(),
                  {}});
    EXPECT_EQ(pkexec.wait(), 126);
    EXPECT_EQ(prompts(), "org.freedesktop.policykit.exec\n");
  }
  EXPECT_LT(busOwnerPid(kHelperName), 0);
  EXPECT_FALSE(fs::exists(kInstalled));
}

mode_t modeOf(const char* path, uid_t* owner) {
  struct stat info {};
  lstat(path, &info);
  *owner = info.st_uid;
  return info.st_mode & 07777;
}

TEST_F(PolkitRigTest, OnePromptInstallsTheHelperAndTheSeatDrivesTheTunnel) {
  removeHelper();
  auto h = host();
  EXPECT_EQ(ask(*h, "access"), "{\"value\":\"0\"}");
  // One prompt, for the installation, answered by the administrator.
  EXPECT_EQ(prompts(), "com.zentrio.helper.install\n");
  struct Installed {
    const char* path;
    mode_t mode;
  };
  for (const Installed& f : {
           Installed{kInstalled, 0755},
           Installed{"/usr/local/share/dbus-1/system-services/"
                     "com.zentrio.mac.helper.service",
                     0644},
           Installed{"/etc/dbus-1/system.d/com.zentrio.mac.helper.conf", 0644},
           Installed{"/usr/share/polkit-1/actions/com.zentrio.helper.policy",
                     0644},
           Installed{"/usr/local/libexec/zentrio", 0755},
       }) {
    SCOPED_TRACE(f.path);
    uid_t owner = 99;
    EXPECT_EQ(modeOf(f.path, &owner), f.mode);
    EXPECT_EQ(owner, 0u);
  }
  // The helper runs as root, started by the bus.
  EXPECT_EQ(busOwnerUid("com.zentrio.mac.helper"), 0);

  EXPECT_EQ(ask(*h, "init {\"deviceApp\":\"zentrio\",\"deviceName\":\"rig\"}"),
            "{\"value\":null}");
  EXPECT_EQ(ask(*h,
                "set_hive {\"ip\":\"10.0.0.1\",\"port\":\"443\","
                "\"hive\":\"h\"}"),
            "{\"value\":null}");
  EXPECT_EQ(ask(*h, kOn), "{\"value\":\"0\"}");
  EXPECT_EQ(ask(*h, "get_status"), "{\"value\":true}");
  EXPECT_EQ(ask(*h, "off"), "{\"value\":null}");
  EXPECT_EQ(ask(*h, "get_status"), "{\"value\":false}");
  // Still one prompt: the helper's own checks ask polkit, not the person.
  EXPECT_EQ(prompts(), "com.zentrio.helper.install\n");
  h->closeInput();
  EXPECT_EQ(h->wait(), 0);
}

struct Stranger {
  const char* name;
  const char* user;
  bool inSession;  // the inactive session, else none
};

struct Method {
  std::string name;
  std::string signature;  // of its arguments
};

// The helper's methods as its interface's XML declares them.
std::vector<Method> interfaceMethods() {
  std::ifstream in(ZEN_HELPER_INTERFACE_XML);
  const std::string xml(std::istreambuf_iterator<char>(in), {});
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), &error);
  if (!node) {
    ADD_FAILURE() << ZEN_HELPER_INTERFACE_XML << ": "
                  << (error ? error->message : "unreadable");
    g_clear_error(&error);
    return {};
  }
  std::vector<Method> methods;
  const GDBusInterfaceInfo* interface = g_dbus_node_info_lookup_interface(
      node, "com.zentrio.mac.helper.ZENHelperProtocol");
  for (GDBusMethodInfo** m = interface ? interface->methods : nullptr; m && *m;
       ++m) {
    Method& method = methods.emplace_back(Method{(*m)->name, ""});
    for (GDBusArgInfo** a = (*m)->in_args; a && *a; ++a) {
      method.signature += (*a)->signature;
    }
  }
  g_dbus_node_info_unref(node);
  return methods;
}

// Well-formed arguments for `signature`, so that only the caller's rights
// decide.
std::vector<std::string> argumentsFor(const std::string& signature) {
  std::vector<std::string> args;
  for (char type : signature) {
    switch (type) {
      case 's':
        args.emplace_back(kCore);
        break;
      case 'b':
        args.emplace_back("false");
        break;
      case 'i':
        args.emplace_back("$pid");
        break;
      default:
        ADD_FAILURE() << "no test argument of type " << type;
        args.emplace_back("");
    }
  }
  return args;
}

// Every method of the interface but the open ones, called by another user
// or from an inactive session, is refused and changes nothing: the tunnel
// stays as the seat left it, up or down, and the helper keeps running.
// (While the seat's tunnel runs, polkit is asked for the control action
// before the owner's consent, so the refusal names control; the consent is
// ATunnelStartedByOneUserIsChangedOnlyByThem's.)
TEST_F(PolkitRigTest, OnlyTheSeatControlsTheHelper) {
  installHelper();
  const std::vector<Method> methods = interfaceMethods();
  ASSERT_FALSE(methods.empty());
  HelperCaller atSeat("zenactive", seat_.get());
  for (const bool up : {false, true}) {
    SCOPED_TRACE(up ? "the tunnel up" : "the tunnel down");
    ASSERT_EQ(up ? atSeat.call("IosOn", "sssb", {kCore, "31", "", "false"})
                 : atSeat.call("IosOff", "s", {kCore}),
              "ok");
    const std::string status = up ? "ok true" : "ok false";
    const pid_t helper = busOwnerPid(kHelperName);
    ASSERT_GT(helper, 0);
    for (const Stranger& s :
         {Stranger{"another user, no session", "zenother", false},
          Stranger{"an inactive session", "zeninactive", true}}) {
      SCOPED_TRACE(s.name);
      HelperCaller stranger(s.user, s.inSession ? away_.get() : nullptr);
      for (const Method& m : methods) {
        if (m.name == "GetVersion" || m.name == "GetStatus") continue;
        SCOPED_TRACE(m.name);
        const std::string reason =
            std::string("Not authorized by polkit for ") +
            (m.name == "InAppUpdate" ? "com.zentrio.helper.update."
                                     : "com.zentrio.helper.control.");
        EXPECT_EQ(
            stranger.call(m.name, m.signature, argumentsFor(m.signature)),
            m.name == "Access"
                ? "ok false '" + reason + "' ''"
                : "error org.freedesktop.DBus.Error.AccessDenied: " + reason);
        EXPECT_EQ(atSeat.call("GetStatus", "", {}), status);
        EXPECT_EQ(busOwnerPid(kHelperName), helper);
      }
      EXPECT_EQ(stranger.call("GetStatus", "", {}), status);
    }
  }
  // The seat's own call is refused when the bus can no longer say who made
  // it: the helper, held still, reads it after its sender left.
  const pid_t helper = busOwnerPid(kHelperName);
  ASSERT_GT(helper, 0);
  kill(helper, SIGSTOP);
  sendAndLeave("zenactive", seat_.get(), "IosOff", kCore);
  kill(helper, SIGCONT);
  EXPECT_EQ(atSeat.call("GetStatus", "", {}), "ok true");
}

struct CallerOrder {
  const char* name;
  bool refusedFirst;
};

// polkit's answer is the caller's connection's: the same user at the seat
// and logged in from elsewhere gets two answers (the action's rule looks at
// the session: local and active, or not), whichever of them asks first.
TEST_F(PolkitRigTest, APolkitAnswerIsKeptForItsConnectionOnly) {
  installHelper();
  const LoginSession ssh("r1", "zenactive", true, /*seat=*/"");
  const std::string refused =
      "error org.freedesktop.DBus.Error.AccessDenied: Not authorized by "
      "polkit for com.zentrio.helper.control.";
  for (const CallerOrder& order :
       {CallerOrder{"the seat first", false},
        CallerOrder{"the remote session first", true}}) {
    SCOPED_TRACE(order.name);
    // Nothing kept from the order before.
    stopHelper();
    HelperCaller atSeat("zenactive", seat_.get());
    HelperCaller remote("zenactive", &ssh);
    if (order.refusedFirst) {
      EXPECT_EQ(remote.call("IosOn", "sssb", {kCore, "31", "", "false"}),
                refused);
      EXPECT_EQ(atSeat.call("GetStatus", "", {}), "ok false");
      EXPECT_EQ(atSeat.call("IosOn", "sssb", {kCore, "31", "", "false"}), "ok");
    } else {
      EXPECT_EQ(atSeat.call("IosOn", "sssb", {kCore, "31", "", "false"}), "ok");
      EXPECT_EQ(remote.call("IosOff", "s", {kCore}), refused);
    }
    EXPECT_EQ(atSeat.call("GetStatus", "", {}), "ok true");
  }
}

// The root helper reads an installer only as the caller could: a file that
// is root's alone is refused, one the caller may read goes on to the
// signature check.
TEST_F(PolkitRigTest, AnUpdateReadsOnlyWhatTheCallerCouldRead) {
  installHelper();
  writeFile("/tmp/rootonly.deb", "not a package");
  chmod("/tmp/rootonly.deb", 0600);
  writeFile("/tmp/readable.deb", "not a package");
  chmod("/tmp/readable.deb", 0644);
  EXPECT_EQ(callHelper("zenactive", seat_.get(), "InAppUpdate", "si",
                       {"/tmp/rootonly.deb", "$pid"}),
            "error com.zentrio.mac.helper.Error.InstallerUnreadable: The "
            "installer cannot be used: /tmp/rootonly.deb cannot be read by "
            "the caller.");
  EXPECT_EQ(callHelper("zenactive", seat_.get(), "InAppUpdate", "si",
                       {"/tmp/readable.deb", "$pid"}),
            "error com.zentrio.mac.helper.Error.SignatureMissing: The "
            "installer has no usable signature: /tmp/readable.deb.sig cannot "
            "be opened: No such file or directory");
  // Another user may not update at all.
  EXPECT_EQ(callHelper("zenother", nullptr, "InAppUpdate", "si",
                       {"/tmp/readable.deb", "$pid"}),
            "error org.freedesktop.DBus.Error.AccessDenied: Not authorized by "
            "polkit for com.zentrio.helper.update.");
}

// The helper reads a caller's installer in a child with time limits: a
// path on a file system that never answers (a FUSE mount of the caller's
// whose server is held still) stops neither the helper nor any other
// caller, and the child is ended past its limit. A file larger than any
// package of ours is refused before it is read.
TEST_F(PolkitRigTest, AnInstallerTheCallerHoldsStillStopsNothing) {
  installHelper();
  fs::create_directories("/mnt/zen-fuse");
  const int server = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  ASSERT_GE(server, 0);
  const std::string options =
      "fd=" + std::to_string(server) + ",rootmode=40000,allow_other,user_id=" +
      std::to_string(uidOf("zenactive")) + ",group_id=0";
  ASSERT_EQ(mount("zen-still", "/mnt/zen-fuse", "fuse", MS_NOSUID | MS_NODEV,
                  options.c_str()),
            0)
      << std::strerror(errno);
  ASSERT_EQ(callHelper("root", nullptr, "GetStatus", "", {}), "ok false");
  const pid_t helper = busOwnerPid(kHelperName);
  ASSERT_GT(helper, 0);
  auto update = std::async(std::launch::async, [&] {
    return callHelper("zenactive", seat_.get(), "InAppUpdate", "si",
                      {"/mnt/zen-fuse/update.deb", "$pid"});
  });
  // Meanwhile, once its reader is stuck on the mount, the helper answers
  // everyone else.
  const std::string children = "/proc/" + std::to_string(helper) + "/task/" +
                               std::to_string(helper) + "/children";
  EXPECT_TRUE(waitFor([&] { return !readFile(children).empty(); }, 10000));
  EXPECT_EQ(callHelper("root", nullptr, "GetStatus", "", {}), "ok false");
  EXPECT_EQ(update.wait_for(std::chrono::seconds(0)),
            std::future_status::timeout);
  EXPECT_EQ(update.get(),
            "error com.zentrio.mac.helper.Error.InstallerUnreadable: The "
            "installer cannot be used: /mnt/zen-fuse/update.deb could not be "
            "opened in time.");
  umount2("/mnt/zen-fuse", MNT_DETACH);
  close(server);

  // Sparse: large to look at, nothing on the disk.
  writeFile("/tmp/huge.deb", "");
  ASSERT_EQ(truncate("/tmp/huge.deb", 129ll * 1024 * 1024), 0);
  chmod("/tmp/huge.deb", 0644);
  writeFile("/tmp/huge.deb.sig", "");
  chmod("/tmp/huge.deb.sig", 0644);
  EXPECT_EQ(callHelper("zenactive", seat_.get(), "InAppUpdate", "si",
                       {"/tmp/huge.deb", "$pid"}),
            "error com.zentrio.mac.helper.Error.InstallerUnreadable: The "
            "installer cannot be used: /tmp/huge.deb is larger than any "
            "package of this application.");
  fs::remove("/tmp/huge.deb");
  fs::remove("/tmp/huge.deb.sig");
}

// The root helper loads only the bundle's own core: another library,
// however root's, is never loaded (its constructors never run as root),
// and a caller other than root learns nothing of the file system from the
// refusal. A copy of the bundle's core elsewhere is the core.
TEST_F(PolkitRigTest, OnlyTheBundlesOwnCoreIsLoaded) {
  installHelper();
  fs::create_directories("/root/secret");
  chmod("/root/secret", 0700);
  writeFile("/root/secret/core.dylib", "not a library");
  fs::create_directories("/opt/zentrio-copy");
  fs::copy_file(kCore, "/opt/zentrio-copy/core.dylib",
                fs::copy_options::overwrite_existing);
  // A real library of root's (not the link to it).
  const std::string other =
      fs::canonical("/usr/lib/x86_64-linux-gnu/libsqlite3.so.0").string();
  const std::string notOurs =
      "error com.zentrio.mac.helper.Error.CoreRefused: The core library is "
      "not this application's.";
  for (const std::string& path :
       {other, std::string("/root/secret/core.dylib"),
        std::string("/root/secret/none.dylib"), std::string("/tmp/none")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(callHelper("zenactive", seat_.get(), "TunnelInit", "ssssss",
                         {path, "app", "n", "b", "m", "os"}),
              notOurs);
    EXPECT_EQ(
        callHelper("zenactive", seat_.get(), "GetTunnelVersion", "s", {path}),
        notOurs);
  }
  const pid_t helper = busOwnerPid(kHelperName);
  EXPECT_EQ(
      readFile("/proc/" + std::to_string(helper) + "/maps").find("libsqlite3"),
      std::string::npos);
  // Root is told why.
  EXPECT_THAT(callHelper("root", nullptr, "GetTunnelVersion", "s",
                         {"/root/secret/none.dylib"}),
              HasSubstr("/root/secret/none.dylib cannot be opened"));
  for (const char* core : {kCore, "/opt/zentrio-copy/core.dylib"}) {
    SCOPED_TRACE(core);
    EXPECT_EQ(callHelper("zenactive", seat_.get(), "TunnelInit", "ssssss",
                         {core, "app", "n", "b", "m", "os"}),
              "ok");
  }
  fs::remove_all("/root/secret");
  fs::remove_all("/opt/zentrio-copy");
}

struct LongArgument {
  const char* name;
  const char* user;
  std::string member;
  std::string signature;
  std::vector<std::string> args;
  std::string answer;
};

// A text longer than any real one is refused before it waits for polkit,
// also to a user with no session; one at the bound goes on as usual.
TEST_F(PolkitRigTest, ArgumentsLongerThanAnyRealValueAreRefusedFirst) {
  installHelper();
  const std::string tooLong =
      "error org.freedesktop.DBus.Error.InvalidArgs: Argument ";
  const std::string refused =
      "error org.freedesktop.DBus.Error.AccessDenied: Not authorized by "
      "polkit for com.zentrio.helper.control.";
  const LongArgument cases[] = {
      {"a path past PATH_MAX",
       "zenother",
       "IosOff",
       "s",
       {std::string(4096, '/')},
       tooLong + "1 of IosOff is longer than any real value (at most 4095 "
                 "bytes)."},
      {"an installer path past PATH_MAX",
       "zenother",
       "InAppUpdate",
       "si",
       {std::string(4096, '/'), "$pid"},
       tooLong + "1 of InAppUpdate is longer than any real value (at most "
                 "4095 bytes)."},
      {"a rule list past 64 KiB",
       "zenother",
       "SetRule",
       "ss",
       {kCore, std::string(65537, 'r')},
       tooLong + "2 of SetRule is longer than any real value (at most 65536 "
                 "bytes)."},
      {"a token past 8 KiB",
       "zenother",
       "SetToken",
       "ssssss",
       {kCore, "app", "uid", std::string(8193, 't'), "device", "1"},
       tooLong + "4 of SetToken is longer than any real value (at most 8192 "
                 "bytes)."},
      {"a path at the bound",
       "zenother",
       "IosOff",
       "s",
       {std::string(4095, '/')},
       refused},
      {"a rule list at the bound",
       "zenactive",
       "SetRule",
       "ss",
       {kCore, std::string(65536, 'r')},
       "ok"},
  };
  for (const LongArgument& c : cases) {
    SCOPED_TRACE(c.name);
    const LoginSession* session =
        std::string(c.user) == "zenactive" ? seat_.get() : nullptr;
    EXPECT_EQ(callHelper(c.user, session, c.member, c.signature, c.args),
              c.answer);
  }
}

// Another local user floods the helper from many fresh connections, with
// calls of the longest real arguments and with arguments longer than any:
// the helper stays small and answers every call, and the seat's host,
// already connected, still drives the tunnel meanwhile.
TEST_F(PolkitRigTest, AFloodOfAnotherUserNeitherGrowsTheHelperNorStopsTheSeat) {
  installHelper();
  auto h = host();
  ASSERT_EQ(ask(*h, "access"), "{\"value\":\"0\"}");
  const pid_t helper = busOwnerPid(kHelperName);
  ASSERT_GT(helper, 0);
  const long before = peakMemoryKiB(helper);
  const int kLegal = 150, kLegalCalls = 8, kHuge = 50, kHugeCalls = 4;
  Flood legal("zenother", kLegal, kLegalCalls, "SetRule",
              {kCore, std::string(size_t{64} * 1024, 'r')});
  Flood huge("zenother", kHuge, kHugeCalls, "SetHive",
             {kCore, std::string(1 << 20, 'h'), "", "", "", "", "", ""});
  EXPECT_EQ(ask(*h, kOn), "{\"value\":\"0\"}");
  EXPECT_EQ(ask(*h, "get_status"), "{\"value\":true}");
  EXPECT_EQ(ask(*h, "off"), "{\"value\":null}");
  const Flood::Outcome fair = legal.outcome();
  const Flood::Outcome over = huge.outcome();
  const long peak = peakMemoryKiB(helper);
  std::printf(
      "figure: the helper's peak memory %ld KiB (%ld before the "
      "flood); %d of %d real calls answered LimitsExceeded\n",
      peak, before, fair.limitsExceeded, kLegal * kLegalCalls);
  EXPECT_EQ(fair.answered, kLegal * kLegalCalls);
  EXPECT_GT(fair.limitsExceeded, 0);
  EXPECT_EQ(fair.limitsExceeded + fair.accessDenied, fair.answered);
  EXPECT_EQ(over.answered, kHuge * kHugeCalls);
  // The helper refuses each; a bus daemon that cannot hand them over fast
  // enough (a slow helper) refuses some itself.
  EXPECT_GT(over.invalidArgs, 0);
  EXPECT_EQ(over.invalidArgs + over.limitsExceeded, over.answered);
#if !ZEN_HELPER_UNDER_ASAN
  // What may wait is 8 MiB of arguments at most; the helper itself is a
  // few MiB. (AddressSanitizer keeps what is freed aside for a while: its
  // peak says nothing of what waited.)
  EXPECT_LT(peak, 48 * 1024);
#endif
  // The tunnel as it was, and the helper left running: the host ends
  // without its quit path.
  EXPECT_EQ(ask(*h, kOn), "{\"value\":\"0\"}");
  kill(h->pid(), SIGKILL);
}

constexpr char kConsentRule[] = "/etc/polkit-1/rules.d/40-zen-consent.rules";

// A switch of user at the seat to `to`, `user`'s; true once polkit sees it
// (the user's Access says yes).
bool switchTo(LoginSession& to, const char* user) {
  to.activate();
  return waitFor(
      [&] {
        return callHelper(user, &to, "Access", "s", {kCore}) == "ok true '' ''";
      },
      5000);
}

// The helper drives one tunnel for the machine: the user who started it
// owns it. After a switch of user at the seat, the new user at the seat
// can neither change nor end it, nor the helper, until an administrator
// consents; the owner, at the seat again, still can. Every method of the
// interface is judged, as OnlyTheSeatControlsTheHelper judges them for
// strangers: the few that leave a running tunnel as it is answer as ever,
// any other (one added to the interface too) needs the consent.
TEST_F(PolkitRigTest, ATunnelStartedByOneUserIsChangedOnlyByThem) {
  installHelper();
  const std::vector<Method> methods = interfaceMethods();
  ASSERT_FALSE(methods.empty());
  // However the case ends: zenactive at the seat again, and no consent.
  struct PutBack {
    ~PutBack() {
      std::error_code ignored;
      fs::remove(kConsentRule, ignored);
      EXPECT_TRUE(switchTo(*seat_, "zenactive"))
          << "the seat is not zenactive's again";
    }
  } putBack;
  const std::string on[] = {kCore, "31", "", "false"};
  ASSERT_EQ(callHelper("zenactive", seat_.get(), "IosOn", "sssb", {on, on + 4}),
            "ok");
  const pid_t helper = busOwnerPid(kHelperName);
  ASSERT_GT(helper, 0);
  // zeninactive switches to their own session at the seat; zenactive's
  // stays open, inactive.
  ASSERT_TRUE(switchTo(*away_, "zeninactive"));
  const std::string needsConsent =
      "error org.freedesktop.DBus.Error.AccessDenied: Not authorized: the "
      "tunnel was started by another user, and changing it needs "
      "com.zentrio.helper.control-others.";
  // What leaves the running tunnel as it is, and how each answers.
  const std::map<std::string, ::testing::Matcher<const std::string&>> leavesIt =
      {
          {"GetVersion", StartsWith("ok '")},
          {"GetStatus", "ok true"},
          {"Access", "ok true '' ''"},
          {"GetTunnelVersion", StartsWith("ok '")},
          {"ResetDNS", "ok true"},
          // Installing is the update action's, not the tunnel's.
          {"InAppUpdate", HasSubstr("Error.SignatureMissing")},
      };
  for (const Method& m : methods) {
    SCOPED_TRACE(m.name);
    const std::string answer =
        callHelper("zeninactive", away_.get(), m.name, m.signature,
                   argumentsFor(m.signature));
    if (auto it = leavesIt.find(m.name); it != leavesIt.end()) {
      EXPECT_THAT(answer, it->second);
    } else {
      EXPECT_EQ(answer, needsConsent);
    }
    EXPECT_EQ(callHelper("root", nullptr, "GetStatus", "", {}), "ok true");
    EXPECT_EQ(busOwnerPid(kHelperName), helper);
  }
  // The owner, away from the seat, is refused as any inactive session is.
  EXPECT_EQ(callHelper("zenactive", seat_.get(), "IosOff", "s", {kCore}),
            "error org.freedesktop.DBus.Error.AccessDenied: Not authorized by "
            "polkit for com.zentrio.helper.control.");

  // An administrator's consent, as a rule: the user at the seat may now.
  writeFile(kConsentRule,
            "polkit.addRule(function(action, subject) {\n"
            "  if (action.id == \"com.zentrio.helper.control-others\" &&\n"
            "      subject.user == \"zeninactive\") return polkit.Result.YES;\n"
            "});\n");
  EXPECT_TRUE(waitFor(
      [] {
        return callHelper("zeninactive", away_.get(), "SetForce", "ss",
                          {kCore, "off"}) == "ok";
      },
      5000));
  fs::remove(kConsentRule);
  EXPECT_TRUE(waitFor(
      [&] {
        return callHelper("zeninactive", away_.get(), "SetForce", "ss",
                          {kCore, "on"}) == needsConsent;
      },
      5000));

  // Back at the seat, the owner changes and ends their tunnel; with none
  // running, the tunnel is no one's.
  ASSERT_TRUE(switchTo(*seat_, "zenactive"));
  EXPECT_EQ(callHelper("zenactive", seat_.get(), "SetHive", "ssssssss",
                       {kCore, "10.9.9.9", "443", "h", "", "", "", ""}),
            "ok");
  EXPECT_EQ(callHelper("zenactive", seat_.get(), "IosOff", "s", {kCore}), "ok");
  ASSERT_TRUE(switchTo(*away_, "zeninactive"));
  EXPECT_EQ(
      callHelper("zeninactive", away_.get(), "IosOn", "sssb", {on, on + 4}),
      "ok");
  EXPECT_EQ(callHelper("zeninactive", away_.get(), "IosOff", "s", {kCore}),
            "ok");
}

TEST_F(PolkitRigTest, WithPolkitDownTheHelperRefuses) {
  installHelper();
  ASSERT_EQ(callHelper("zenactive", seat_.get(), "IosOn", "sssb",
                       {kCore, "31", "", "false"}),
            "ok");
  stopPolkit();
  EXPECT_EQ(callHelper("zenactive", seat_.get(), "IosOff", "s", {kCore}),
            "error org.freedesktop.DBus.Error.AccessDenied: Not authorized: "
            "polkit could not be asked about com.zentrio.helper.control.");
  // Status stays open to all.
  EXPECT_EQ(callHelper("zenactive", seat_.get(), "GetStatus", "", {}),
            "ok true");
  restartPolkit();
  EXPECT_EQ(callHelper("zenactive", seat_.get(), "IosOff", "s", {kCore}), "ok");
  EXPECT_EQ(callHelper("zenother", nullptr, "GetStatus", "", {}), "ok false");
}

// The in-app update never removes a package: with the packet-tunnel
// plug-in installed, the application moves only together with the
// plug-in's package of the same version, found beside the installer and
// signed too. The development helper is told to trust a throwaway key (the
// release helper trusts only the built-in key, whose secret half no test
// has).
TEST_F(PolkitRigTest, AnUpdateMovesTheTwoPackagesTogetherAndRemovesNone) {
  installHelper();
  const std::string out = "/tmp/zen-updates";
  const std::string make =
      std::string(ZEN_SOURCE_DIR) + "/scripts/make-test-update.sh " + out;
  for (const char* version : {"1.0", "2.0"}) {
    std::string app = make;
    app.append(" zentrio ").append(version).append(" >/dev/null");
    std::string plugIn = make;
    plugIn.append(" zentrio-packet-tunnel ")
        .append(version)
        .append(" 'zentrio (= ")
        .append(version)
        .append(")' >/dev/null");
    ASSERT_EQ(shell(app), 0);
    ASSERT_EQ(shell(plugIn), 0);
  }
  chmod(out.c_str(), 0755);
  ASSERT_EQ(shell("dpkg -i " + out + "/zentrio_1.0_all.deb " + out +
                  "/zentrio-packet-tunnel_1.0_all.deb >/dev/null 2>&1"),
            0);
  // What dpkg has of the two, a line each.
  const auto installed = [] {
    shell(
        "dpkg-query -W -f='${Package} ${Version} ${db:Status-Status}\\n' "
        "zentrio zentrio-packet-tunnel >/run/zen-rig/versions 2>&1");
    return readFile("/run/zen-rig/versions");
  };
  const std::string before =
      "zentrio 1.0 installed\nzentrio-packet-tunnel 1.0 installed\n";
  ASSERT_EQ(installed(), before);

  // No helper runs (SetUp): the one started here trusts the test key.
  Child helper(
      {{kInstalled},
       "root",
       nullptr,
       {{"ZENTRIO_UPDATE_KEYRING", out + "/test-update-keyring.gpg"}}});
  waitFor([&] { return busOwnerPid(kHelperName) > 0; }, 5000);
  ASSERT_EQ(busOwnerPid(kHelperName), helper.pid());

  const std::string update = out + "/zentrio_2.0_all.deb";
  const std::string companion = out + "/zentrio-packet-tunnel_2.0_all.deb";
  fs::rename(companion, companion + ".away");
  EXPECT_EQ(callHelper("zenactive", seat_.get(), "InAppUpdate", "si",
                       {update, "$pid"}, 120),
            "error com.zentrio.mac.helper.Error.CompanionMissing: "
            "zentrio-packet-tunnel is installed, so the update needs its "
            "signed package of the same version beside the installer: " +
                companion + " cannot be opened: No such file or directory");
  EXPECT_EQ(installed(), before);

  fs::rename(companion + ".away", companion);

  // A dpkg-query that cannot say whether the plug-in is installed stops
  // the update before apt runs.
  constexpr char kQuery[] = "/usr/bin/dpkg-query";
  constexpr char kRealQuery[] = "/usr/bin/dpkg-query.real";
  const struct {
    const char* query;  // what dpkg-query does instead
    const char* why;
  } broken[] = {
      {"exit 2", "failed with status 2."},
      {"kill -KILL $$", "did not run to its end."},
  };
  for (const auto& c : broken) {
    SCOPED_TRACE(c.query);
    fs::rename(kQuery, kRealQuery);
    writeFile(kQuery, std::string("#!/bin/sh\n") + c.query + "\n");
    fs::permissions(kQuery, fs::perms(0755));
    const std::string answer = callHelper(
        "zenactive", seat_.get(), "InAppUpdate", "si", {update, "$pid"}, 120);
    fs::rename(kRealQuery, kQuery);
    EXPECT_EQ(answer,
              std::string("error com.zentrio.mac.helper.Error.InstallFailed: "
                          "Whether zentrio-packet-tunnel is installed cannot "
                          "be told: dpkg-query ") +
                  c.why);
    EXPECT_EQ(installed(), before);
  }

  EXPECT_EQ(callHelper("zenactive", seat_.get(), "InAppUpdate", "si",
                       {update, "$pid"}, 120),
            "ok");
  EXPECT_EQ(installed(),
            "zentrio 2.0 installed\nzentrio-packet-tunnel 2.0 installed\n");

  EXPECT_EQ(callHelper("root", nullptr, "ExitHelper", "", {}), "ok");
  EXPECT_EQ(helper.wait(), 0);
  shell("dpkg --purge zentrio-packet-tunnel zentrio >/dev/null 2>&1");
  fs::remove_all(out);
}

// The host at the seat once the helper is installed: how it answers the
// helper's refusal of an update, and how it quits while an update of the
// helper waits for the administrator. Its own suite, on the same rig.
class HostAtTheSeatRigTest : public PolkitRigTest {
 protected:
  void SetUp() override {
    PolkitRigTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    writeFile("/run/zen-rig/cancels", "");
    if (fs::exists(kInstalled)) return;
    writeFile("/run/zen-rig/install-answer", "yes");
    auto h = host();
    ASSERT_EQ(ask(*h, "access"), "{\"value\":\"0\"}");
    h->closeInput();
    ASSERT_EQ(h->wait(), 0);
    writeFile("/run/zen-rig/install-answer", "ask");
  }

  // Polls `done` every 50 ms for at most `limitMs`.
  static bool within(int limitMs, const std::function<bool()>& done) {
    for (int waited = 0; waited < limitMs; waited += 50) {
      if (done()) return true;
      usleep(50 * 1000);
    }
    return done();
  }
};

constexpr char kUpdateRefusalRule[] =
    "/etc/polkit-1/rules.d/40-zen-rig-update.rules";

struct UpdateRefusal {
  const char* name;
  bool polkitSaysNo;
  const char* details;  // what the helper said
};

// Whatever the helper's error is called, AccessDenied included, it is the
// helper's answer: "INSTALL_FAILED" with its text, never the connection's.
TEST_F(HostAtTheSeatRigTest, TheHelpersRefusalOfAnUpdateIsTheHelpersError) {
  writeFile("/tmp/unsigned.deb", "not a package");
  chmod("/tmp/unsigned.deb", 0644);
  for (const UpdateRefusal& c : {
           UpdateRefusal{"no signature", false,
                         "The installer has no usable signature: "
                         "/tmp/unsigned.deb.sig cannot be opened: No such "
                         "file or directory"},
           UpdateRefusal{"the administrator's rule says no", true,
                         "Not authorized by polkit for "
                         "com.zentrio.helper.update."},
       }) {
    SCOPED_TRACE(c.name);
    if (c.polkitSaysNo) {
      writeFile(kUpdateRefusalRule,
                "polkit.addRule(function(action, subject) {\n"
                "  if (action.id == \"com.zentrio.helper.update\")\n"
                "    return polkit.Result.NO;\n"
                "});\n");
    } else {
      fs::remove(kUpdateRefusalRule);
    }
    // polkitd reads its rules again when the folder changes.
    ASSERT_TRUE(within(10000, [&] {
      const std::string answer =
          callHelper("zenactive", seat_.get(), "InAppUpdate", "si",
                     {"/tmp/unsigned.deb", "$pid"});
      return answer.find(c.details) != std::string::npos;
    }));
    auto h = host();
    EXPECT_EQ(ask(*h, "inAppUpdate {\"installerPath\":\"/tmp/unsigned.deb\"}"),
              std::string("{\"error\":{\"code\":\"INSTALL_FAILED\",\"details\":"
                          "\"") +
                  c.details + "\",\"message\":\"Installer failed\"}}");
    h->closeInput();
    EXPECT_EQ(h->wait(), 0);
  }
  fs::remove(kUpdateRefusalRule);
}

// The build of the helper that the bundle carries, now `build`; the one it
// had.
std::string carryHelperBuild(const std::string& build) {
  const std::string info = "/usr/lib/zentrio/Info.json";
  std::string text = readFile(info);
  const std::string key = "\"HelperCFBundleVersion\": \"";
  const size_t start = text.find(key) + key.size();
  const size_t end = text.find('"', start);
  std::string before = text.substr(start, end - start);
  text.replace(start, end - start, build);
  writeFile(info, text);
  return before;
}

// An outdated helper is replaced on the background queue through pkexec,
// whose prompt nobody answers; quitting then ends the process at once: the
// prompt is taken back, and the helper stays as it was.
TEST_F(HostAtTheSeatRigTest, QuitEndsTheProcessWhileAnUpdateOfTheHelperWaits) {
  const std::string carried = carryHelperBuild("999999");
  const auto installedAt = fs::last_write_time(kInstalled);
  writeFile("/run/zen-rig/agent-answer", "never");
  auto h = host();
  EXPECT_EQ(ask(*h, "access"), "{\"value\":\"0\"}");
  EXPECT_TRUE(within(10000, [] {
    return prompts() == "com.zentrio.helper.install\n";
  })) << prompts();
  EXPECT_EQ(shell("pgrep -x pkexec >/dev/null"), 0) << "pkexec waits";

  h->closeInput();
  EXPECT_EQ(h->wait(20000), 0) << "the host ends after its quit path";
  EXPECT_TRUE(within(10000, [] {
    return shell("pgrep -x pkexec >/dev/null") != 0;
  })) << "no pkexec is left behind";
  EXPECT_TRUE(within(10000, [] {
    return !readFile("/run/zen-rig/cancels").empty();
  })) << "polkit takes the prompt back";
  EXPECT_EQ(fs::last_write_time(kInstalled), installedAt);
  carryHelperBuild(carried);
}

}  // namespace
}  // namespace zen::rig
