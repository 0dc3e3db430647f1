// The privileged boundary against the real polkitd and the real system bus
// daemon, inside an isolated root (tests/rig/polkit_rig.sh): the helper
// installed through pkexec after one prompt, driven by the user at the seat,
// and refused to everyone else. The cases run in order and share the rig:
// first the installations that must fail, then the one that succeeds, then
// who may call the installed helper.
#include <fcntl.h>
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
#include <future>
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
constexpr char kInstalled[] =
    "/usr/local/libexec/zentrio/com.zentrio.mac.helper";
constexpr char kCore[] = "/usr/lib/zentrio/lib/core.dylib";
// The interface's "on", as the seat's host gets it.
constexpr char kOn[] =
    "on {\"tlsMode\":\"31\",\"dnsMode\":\"\",\"useProxy\":\"false\"}";
constexpr char kBundleInstaller[] =
    "/usr/lib/zentrio/libexec/com.zentrio.mac.helper";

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
  void SetUp() override {
    if (auto why = unavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(agentReady_)
        << "the rig's authentication agent did not register";
    writeFile("/run/zen-rig/prompts", "");
    writeFile("/run/zen-rig/agent-answer", "approve");
    writeFile("/run/zen-rig/install-answer", "ask");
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
       [] { chown("/etc/dbus-1/system.d", uidOf("zenother"), 0); },
       [] { chown("/etc/dbus-1/system.d", 0, 0); }, kInstallFailed,
       "is owned by user", 1},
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
  writeFile("/run/zen-rig/install-answer", "yes");
  writeFile("/run/zen-rig/agent-answer", "cancel");
  for (const char* arguments : {"", " --help"}) {
    SCOPED_TRACE(arguments);
    writeFile("/run/zen-rig/prompts", "");
    // pkexec asks for its parent: a shell in the seat's session.
    Child pkexec({{"/bin/sh", "-c",
                   std::string("/usr/bin/pkexec ") + kBundleInstaller +
                       arguments + "; exit $?"},
                  "zenactive",
                  seat_.get(),
                  {}});
    EXPECT_EQ(pkexec.wait(), 126);
    EXPECT_EQ(prompts(), "org.freedesktop.policykit.exec\n");
  }
  EXPECT_LT(busOwnerPid("com.zentrio.mac.helper"), 0);
  EXPECT_FALSE(fs::exists(kInstalled));
}

mode_t modeOf(const char* path, uid_t* owner) {
  struct stat info {};
  lstat(path, &info);
  *owner = info.st_uid;
  return info.st_mode & 07777;
}

TEST_F(PolkitRigTest, OnePromptInstallsTheHelperAndTheSeatDrivesTheTunnel) {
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

TEST_F(PolkitRigTest, OnlyTheSeatControlsTheHelper) {
  ASSERT_TRUE(fs::exists(kInstalled)) << "needs the installation above";
  ASSERT_EQ(callHelper("zenactive", seat_.get(), "IosOn", "sssb",
                       {kCore, "31", "", "false"}),
            "ok");
  const std::string refused =
      "error org.freedesktop.DBus.Error.AccessDenied: Not authorized by "
      "polkit for com.zentrio.helper.control.";
  for (const Stranger& s :
       {Stranger{"another user, no session", "zenother", false},
        Stranger{"an inactive session", "zeninactive", true}}) {
    SCOPED_TRACE(s.name);
    const LoginSession* session = s.inSession ? away_.get() : nullptr;
    EXPECT_EQ(callHelper(s.user, session, "IosOff", "s", {kCore}), refused);
    EXPECT_EQ(callHelper(s.user, session, "ExitHelper", "", {}), refused);
    EXPECT_EQ(callHelper(s.user, session, "Access", "s", {kCore}),
              "ok false 'Not authorized by polkit for "
              "com.zentrio.helper.control.' ''");
    EXPECT_EQ(callHelper(s.user, session, "GetStatus", "", {}), "ok true");
  }
  // The seat's own call is refused when the bus can no longer say who made
  // it: the helper, held still, reads it after its sender left.
  const pid_t helper = busOwnerPid("com.zentrio.mac.helper");
  ASSERT_GT(helper, 0);
  kill(helper, SIGSTOP);
  sendAndLeave("zenactive", seat_.get(), "IosOff", kCore);
  kill(helper, SIGCONT);
  // Nothing any of them asked for happened.
  EXPECT_EQ(callHelper("zenactive", seat_.get(), "GetStatus", "", {}),
            "ok true");
}

// The root helper reads an installer only as the caller could: a file that
// is root's alone is refused, one the caller may read goes on to the
// signature check.
TEST_F(PolkitRigTest, AnUpdateReadsOnlyWhatTheCallerCouldRead) {
  ASSERT_TRUE(fs::exists(kInstalled)) << "needs the installation above";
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
  ASSERT_TRUE(fs::exists(kInstalled)) << "needs the installation above";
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
  auto update = std::async(std::launch::async, [&] {
    return callHelper("zenactive", seat_.get(), "InAppUpdate", "si",
                      {"/mnt/zen-fuse/update.deb", "$pid"});
  });
  // Meanwhile the helper answers everyone else.
  EXPECT_EQ(callHelper("root", nullptr, "GetStatus", "", {}), "ok true");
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
  ASSERT_TRUE(fs::exists(kInstalled)) << "needs the installation above";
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
  const pid_t helper = busOwnerPid("com.zentrio.mac.helper");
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
  ASSERT_TRUE(fs::exists(kInstalled)) << "needs the installation above";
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
  ASSERT_TRUE(fs::exists(kInstalled)) << "needs the installation above";
  auto h = host();
  ASSERT_EQ(ask(*h, "access"), "{\"value\":\"0\"}");
  const pid_t helper = busOwnerPid("com.zentrio.mac.helper");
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
#if !defined(__SANITIZE_ADDRESS__)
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

// The helper drives one tunnel for the machine: the user who started it
// owns it. After a switch of user at the seat, the new user at the seat
// can neither change nor end it, nor the helper, until an administrator
// consents; the owner, at the seat again, still can.
TEST_F(PolkitRigTest, ATunnelStartedByOneUserIsChangedOnlyByThem) {
  ASSERT_TRUE(fs::exists(kInstalled)) << "needs the installation above";
  const std::string on[] = {kCore, "31", "", "false"};
  ASSERT_EQ(callHelper("zenactive", seat_.get(), "IosOn", "sssb", {on, on + 4}),
            "ok");
  // A switch of user at the seat, seen by polkit once the new user's
  // Access says yes.
  const auto switchTo = [&](LoginSession& to, const char* user) {
    to.activate();
    std::string access;
    for (int i = 0; i < 100 && access != "ok true '' ''"; ++i) {
      access = callHelper(user, &to, "Access", "s", {kCore});
      if (access != "ok true '' ''") usleep(50 * 1000);
    }
    ASSERT_EQ(access, "ok true '' ''");
  };
  // zeninactive switches to their own session at the seat; zenactive's
  // stays open, inactive.
  switchTo(*away_, "zeninactive");
  struct Call {
    const char* member;
    const char* signature;
    std::vector<std::string> args;
  };
  const Call changes[] = {
      {"SetHive",
       "ssssssss",
       {kCore, "10.9.9.9", "443", "theirs", "", "", "", ""}},
      {"SetToken", "ssssss", {kCore, "app", "uid", "their-token", "d", "1"}},
      {"SetForce", "ss", {kCore, "on"}},
      {"SetRule", "ss", {kCore, "rules"}},
      {"SetCidrRule", "ss", {kCore, "10.0.0.0/8"}},
      {"TunnelInit", "ssssss", {kCore, "app", "n", "b", "m", "os"}},
      {"IosOn", "sssb", {kCore, "31", "", "false"}},
      {"IosOff", "s", {kCore}},
      {"ExitHelper", "", {}},
  };
  const std::string needsConsent =
      "error org.freedesktop.DBus.Error.AccessDenied: Not authorized: the "
      "tunnel was started by another user, and changing it needs "
      "com.zentrio.helper.control-others.";
  for (const Call& c : changes) {
    SCOPED_TRACE(c.member);
    EXPECT_EQ(
        callHelper("zeninactive", away_.get(), c.member, c.signature, c.args),
        needsConsent);
  }
  // What changes nothing of the tunnel stays the seat's.
  EXPECT_EQ(callHelper("zeninactive", away_.get(), "Access", "s", {kCore}),
            "ok true '' ''");
  EXPECT_EQ(callHelper("zeninactive", away_.get(), "ResetDNS", "", {}),
            "ok true");
  EXPECT_EQ(callHelper("zeninactive", away_.get(), "GetStatus", "", {}),
            "ok true");
  // The owner, away from the seat, is refused as any inactive session is.
  EXPECT_EQ(callHelper("zenactive", seat_.get(), "IosOff", "s", {kCore}),
            "error org.freedesktop.DBus.Error.AccessDenied: Not authorized by "
            "polkit for com.zentrio.helper.control.");

  // An administrator's consent, as a rule: the user at the seat may now.
  writeFile("/etc/polkit-1/rules.d/40-zen-consent.rules",
            "polkit.addRule(function(action, subject) {\n"
            "  if (action.id == \"com.zentrio.helper.control-others\" &&\n"
            "      subject.user == \"zeninactive\") return polkit.Result.YES;\n"
            "});\n");
  std::string consented;
  for (int i = 0; i < 100 && consented != "ok"; ++i) {
    consented = callHelper("zeninactive", away_.get(), "SetForce", "ss",
                           {kCore, "off"});
    if (consented != "ok") usleep(50 * 1000);
  }
  EXPECT_EQ(consented, "ok");
  fs::remove("/etc/polkit-1/rules.d/40-zen-consent.rules");
  std::string withdrawn;
  for (int i = 0; i < 100 && withdrawn != needsConsent; ++i) {
    withdrawn =
        callHelper("zeninactive", away_.get(), "SetForce", "ss", {kCore, "on"});
    if (withdrawn != needsConsent) usleep(50 * 1000);
  }
  EXPECT_EQ(withdrawn, needsConsent);

  // Back at the seat, the owner changes and ends their tunnel; with none
  // running, the tunnel is no one's.
  switchTo(*seat_, "zenactive");
  EXPECT_EQ(callHelper("zenactive", seat_.get(), "SetHive", "ssssssss",
                       changes[0].args),
            "ok");
  EXPECT_EQ(callHelper("zenactive", seat_.get(), "IosOff", "s", {kCore}), "ok");
  switchTo(*away_, "zeninactive");
  EXPECT_EQ(
      callHelper("zeninactive", away_.get(), "IosOn", "sssb", {on, on + 4}),
      "ok");
  EXPECT_EQ(callHelper("zeninactive", away_.get(), "IosOff", "s", {kCore}),
            "ok");
  // As the rig was: zenactive at the seat, their tunnel up.
  switchTo(*seat_, "zenactive");
  EXPECT_EQ(callHelper("zenactive", seat_.get(), "IosOn", "sssb", {on, on + 4}),
            "ok");
}

TEST_F(PolkitRigTest, WithPolkitDownTheHelperRefuses) {
  ASSERT_TRUE(fs::exists(kInstalled)) << "needs the installation above";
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
  ASSERT_TRUE(fs::exists(kInstalled)) << "needs the installation above";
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

  // The bus's helper gives way to one that trusts the test key.
  callHelper("root", nullptr, "ExitHelper", "", {});
  for (int i = 0; i < 100 && busOwnerPid("com.zentrio.mac.helper") > 0; ++i) {
    usleep(50 * 1000);
  }
  Child helper(
      {{kInstalled},
       "root",
       nullptr,
       {{"ZENTRIO_UPDATE_KEYRING", out + "/test-update-keyring.gpg"}}});
  for (int i = 0; i < 100 && busOwnerPid("com.zentrio.mac.helper") < 0; ++i) {
    usleep(50 * 1000);
  }
  ASSERT_EQ(busOwnerPid("com.zentrio.mac.helper"), helper.pid());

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

}  // namespace
}  // namespace zen::rig
