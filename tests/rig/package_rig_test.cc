// The application installed like real Linux software and used as a person
// would, with no sandbox switch: the Debian packages installed with apt in
// an isolated root that runs the real system bus daemon and polkitd
// (tests/rig/polkit_rig.sh). The helper is the package's own: it replaces
// the one a copy of the application run without the package installed under
// /usr/local, the bus starts it with no prompt, an upgrade to a newer build
// while it runs leaves only the new program in use, a removal leaves none
// that can be started, and a purge leaves nothing of ours. A window stays
// open through the upgrade, the removal and the purge. The cases run in
// order and share the rig. ZEN_RIG_PACKAGES names the folder of the
// packages, ZEN_RIG_NEWER_PACKAGES that of a newer build of them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>

#include "tests/rig/rig_support.h"

namespace zen::rig {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kHost[] = "/usr/lib/zentrio/bin/zentrio-host";
constexpr char kHelperName[] = "com.zentrio.mac.helper";
constexpr char kPackaged[] = "/usr/libexec/zentrio/com.zentrio.mac.helper";
constexpr char kOwnCopy[] = "/usr/local/libexec/zentrio/com.zentrio.mac.helper";
// What the application's own installation writes besides its program.
constexpr const char* kOwnFiles[] = {
    "/usr/local/share/dbus-1/system-services/com.zentrio.mac.helper.service",
    "/etc/dbus-1/system.d/com.zentrio.mac.helper.conf"};
constexpr char kCore[] = "/usr/lib/zentrio/lib/core.dylib";
// A bus policy of the administrator's kept where the installer writes its
// own: it adds nothing.
constexpr char kAdministratorsPolicy[] =
    "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration "
    "1.0//EN\"\n \"http://www.freedesktop.org/standards/dbus/1.0/"
    "busconfig.dtd\">\n<busconfig>\n  <!-- kept by the administrator -->\n"
    "</busconfig>\n";

// The package file in `dir` whose name starts with `name` and a "_".
std::string packageFile(const char* dirVariable, const std::string& name) {
  const char* dir = std::getenv(dirVariable);
  if (!dir) return "";
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string file = entry.path().filename().string();
    if (file.rfind(name + "_", 0) == 0 && entry.path().extension() == ".deb") {
      return entry.path().string();
    }
  }
  return "";
}

std::string older(const std::string& name) {
  return packageFile("ZEN_RIG_PACKAGES", name);
}
std::string newer(const std::string& name) {
  return packageFile("ZEN_RIG_NEWER_PACKAGES", name);
}

// The Version field of a package file.
std::string versionOf(const std::string& deb) {
  const std::string out = "/run/zen-rig/version";
  shell("dpkg-deb --field " + deb + " Version > " + out);
  std::string version = readFile(out);
  while (!version.empty() && version.back() == '\n') version.pop_back();
  return version;
}

// The program a process runs, as the kernel names it (" (deleted)" once
// its file was replaced or removed).
std::string programOf(pid_t pid) {
  std::error_code error;
  const fs::path exe =
      fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  return error ? "" : exe.string();
}

// The processes running a helper program of ours, as "PID PROGRAM" lines.
std::string helperProcesses() {
  std::string found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string program = programOf(std::stoi(name));
    if (program.find(kHelperName) != std::string::npos) {
      found.append(name).append(" ").append(program).append("\n");
    }
  }
  return found;
}

class PackageRigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (unavailable() || older("zentrio").empty()) return;
    seat_ = std::make_unique<LoginSession>("c1", "zenactive", true);
    agent_ = std::make_unique<Child>(
        Child::Options{{ZEN_RIG_AUTH_AGENT, "c1"}, "root", seat_.get(), {}});
    agentReady_ = agent_->readLine(10000) == "registered";
  }
  static void TearDownTestSuite() {
    window_.reset();
    agent_.reset();
    seat_.reset();
  }
  void SetUp() override {
    if (auto why = unavailable()) GTEST_SKIP() << *why;
    if (older("zentrio").empty() || newer("zentrio").empty()) {
      GTEST_SKIP() << "no packages (ZEN_RIG_PACKAGES, ZEN_RIG_NEWER_PACKAGES)";
    }
    ASSERT_TRUE(agentReady_)
        << "the rig's authentication agent did not register";
    writeFile("/run/zen-rig/prompts", "");
    writeFile("/run/zen-rig/agent-answer", "approve");
    writeFile("/run/zen-rig/install-answer", "ask");
  }

  // The user's host in the session, with the runtime folder that a login
  // session gives (pam_systemd: /run/user/UID, the user's, mode 0700).
  static std::unique_ptr<Child> host(const std::string& program = kHost) {
    const uid_t uid = uidOf("zenactive");
    const std::string runtime = "/run/user/" + std::to_string(uid);
    fs::create_directories(runtime);
    EXPECT_EQ(chown(runtime.c_str(), uid, uid), 0);
    fs::permissions(runtime, fs::perms::owner_all);
    return std::make_unique<Child>(Child::Options{
        {program}, "zenactive", seat_.get(), {{"XDG_RUNTIME_DIR", runtime}}});
  }
  // The answer to `line`; the host's own calls to the interface that come
  // before it are kept in `hostCalls_`.
  static std::string ask(Child& host, const std::string& line) {
    host.send(line);
    for (;;) {
      std::string answer =
          host.readLineStartingWith("{").value_or("(no answer)");
      if (answer.rfind("{\"hostCall\"", 0) != 0) return answer;
      hostCalls_ += answer + "\n";
    }
  }
  static int apt(const std::string& arguments) {
    return shell(
        "DEBIAN_FRONTEND=noninteractive apt-get -y -q "
        "-o Dpkg::Use-Pty=0 " +
        arguments + " >>/run/zen-rig/apt.log 2>&1");
  }
  static std::string aptLog() { return readFile("/run/zen-rig/apt.log"); }
  // What `dpkg --verify` says of the package (nothing: every file as
  // shipped).
  static std::string verify() {
    shell("dpkg --verify zentrio > /run/zen-rig/verify 2>&1");
    return readFile("/run/zen-rig/verify");
  }
  static std::string version() {
    return callHelper("root", nullptr, "GetVersion", "", {});
  }

  static std::unique_ptr<LoginSession> seat_;
  static std::unique_ptr<Child> agent_;
  static bool agentReady_;
  // The packaged application's window, open from its first start to the
  // end of the suite.
  static std::unique_ptr<Child> window_;
  static std::string hostCalls_;
};

std::unique_ptr<LoginSession> PackageRigTest::seat_;
std::unique_ptr<Child> PackageRigTest::agent_;
bool PackageRigTest::agentReady_ = false;
std::unique_ptr<Child> PackageRigTest::window_;
std::string PackageRigTest::hostCalls_;

uid_t ownerOf(const char* path, mode_t* mode) {
  struct stat info {};
  // lstat judges a symbolic link itself, not its target. For a missing path `info` stays zeroed,
  // giving owner 0 and mode 0, so the owner alone proves nothing: it is the mode check, 0 against
  // 0755, that fails.
  lstat(path, &info);
  *mode = info.st_mode & 07777;
  return info.st_uid;
}

// Before the package: a copy of the application run without it (the build's
// own bundle) installs its helper under /usr/local after one prompt. Then,
// with that window open, apt installs the package: its postinst removes the
// copy and ends it, and the window's next call reaches the package's helper,
// with no prompt.
TEST_F(PackageRigTest, ThePackageReplacesTheHelperACopyInstalledItself) {
  auto bundle = host(ZEN_RIG_BUNDLE "/bin/zentrio-host");
  ASSERT_EQ(ask(*bundle, "access"), "{\"value\":\"0\"}");
  EXPECT_EQ(readFile("/run/zen-rig/prompts"),
            "org.freedesktop.policykit.exec\n");
  const pid_t own = busOwnerPid(kHelperName);
  ASSERT_GT(own, 0);
  EXPECT_EQ(programOf(own), kOwnCopy);
  writeFile("/run/zen-rig/prompts", "");

  const std::string deb = older("zentrio");
  std::printf("figure: %s is %lld kB\n", fs::path(deb).filename().c_str(),
              static_cast<long long>(fs::file_size(deb) / 1024));
  ASSERT_EQ(apt("install " + deb), 0) << aptLog();
  EXPECT_EQ(shell("dpkg-query -W -f='figure: installed size ${Installed-Size} "
                  "kB\\n' zentrio"),
            0);
  for (const char* path :
       {"/usr/bin/zentrio", "/usr/bin/zentrio-call", kHost, kCore, kPackaged,
        "/usr/share/dbus-1/system-services/com.zentrio.mac.helper.service",
        "/usr/share/dbus-1/system.d/com.zentrio.mac.helper.conf",
        "/usr/share/polkit-1/actions/com.zentrio.helper.policy",
        "/usr/share/applications/com.zentrio.app.desktop",
        "/usr/share/metainfo/com.zentrio.app.metainfo.xml",
        "/usr/share/icons/hicolor/scalable/apps/com.zentrio.app.svg"}) {
    EXPECT_TRUE(fs::exists(path)) << path;
  }
  for (const char* path :
       {kOwnCopy, kOwnFiles[0], kOwnFiles[1], "/usr/local/libexec/zentrio"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
  }
  EXPECT_TRUE(waitFor([own] { return busOwnerPid(kHelperName) != own; }, 5000))
      << "the copy under /usr/local still runs";

  EXPECT_EQ(ask(*bundle, "get_status"), "{\"value\":false}");
  const pid_t packaged = busOwnerPid(kHelperName);
  ASSERT_GT(packaged, 0);
  EXPECT_EQ(programOf(packaged), kPackaged);
  EXPECT_EQ(busOwnerUid(kHelperName), 0);
  EXPECT_EQ(readFile("/run/zen-rig/prompts"), "");
  // Quitting asks the helper to exit.
  bundle->closeInput();
  EXPECT_EQ(bundle->wait(), 0);
  EXPECT_LT(busOwnerPid(kHelperName), 0);
}

TEST_F(PackageRigTest, TheFirstStartDrivesThePackagesHelperWithNoPrompt) {
  window_ = host();
  EXPECT_EQ(ask(*window_, "access"), "{\"value\":\"0\"}");
  EXPECT_EQ(programOf(busOwnerPid(kHelperName)), kPackaged);
  const std::string v = versionOf(older("zentrio"));
  EXPECT_EQ(version(), "ok '" + v + "' '" + v + "'");
  EXPECT_EQ(ask(*window_, "init {\"app\":\"zentrio\",\"device_name\":\"rig\"}"),
            "{\"value\":null}");
  EXPECT_EQ(ask(*window_,
                "set_hive {\"ip\":\"10.0.0.1\",\"port\":\"443\","
                "\"hive\":\"h\"}"),
            "{\"value\":null}");
  EXPECT_EQ(ask(*window_,
                "on {\"tlsMode\":\"31\",\"dnsMode\":\"\","
                "\"useProxy\":\"false\"}"),
            "{\"value\":\"0\"}");
  EXPECT_EQ(ask(*window_, "get_status"), "{\"value\":true}");
  // Another user of the machine is refused by the helper.
  EXPECT_EQ(callHelper("zenother", nullptr, "IosOff", "s", {kCore}),
            "error org.freedesktop.DBus.Error.AccessDenied: Not authorized by "
            "polkit for com.zentrio.helper.control.");
  EXPECT_EQ(ask(*window_, "get_status"), "{\"value\":true}");
  EXPECT_EQ(readFile("/run/zen-rig/prompts"), "");
  // The helper's use changed none of the package's files.
  EXPECT_EQ(verify(), "");
}

// The application's installer, run as root by hand, does not install a
// second helper beside the package's, nor write over its files: nor with
// the package's program gone by hand (its polkit actions are still the
// package's), nor when dpkg-query cannot tell whose a file is.
TEST_F(PackageRigTest, TheApplicationsInstallerLeavesThePackagesHelperAlone) {
  shell(std::string(kPackaged) + " --install / 2> /run/zen-rig/install.err");
  EXPECT_THAT(readFile("/run/zen-rig/install.err"),
              HasSubstr("The package's helper is installed at " +
                        std::string(kPackaged)));
  EXPECT_FALSE(fs::exists(kOwnCopy));
  EXPECT_EQ(verify(), "");

  // Moved aside in its own folder, so that it comes back as it was.
  constexpr char kAside[] = "/usr/libexec/zentrio/aside";
  constexpr char kQuery[] = "/usr/bin/dpkg-query";
  constexpr char kRealQuery[] = "/usr/bin/dpkg-query.real";
  fs::rename(kPackaged, kAside);
  const struct {
    const char* query;  // what dpkg-query does instead; null: itself
    const char* refusal;
  } cases[] = {
      {nullptr,
       "/usr/share/polkit-1/actions/com.zentrio.helper.policy belongs to an "
       "installed package."},
      {"exit 2", "cannot be told: dpkg-query failed with status 2."},
      {"kill -KILL $$", "cannot be told: dpkg-query was killed by signal 9."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query ? c.query : "dpkg-query");
    if (c.query) {
      fs::rename(kQuery, kRealQuery);
      writeFile(kQuery, std::string("#!/bin/sh\n") + c.query + "\n");
      fs::permissions(kQuery, fs::perms(0755));
    }
    shell(std::string(kAside) + " --install / 2> /run/zen-rig/install.err");
    if (c.query) fs::rename(kRealQuery, kQuery);
    EXPECT_THAT(readFile("/run/zen-rig/install.err"), HasSubstr(c.refusal));
    EXPECT_FALSE(fs::exists(kOwnCopy));
  }
  fs::rename(kAside, kPackaged);
  EXPECT_EQ(verify(), "");
}

// While the window keeps the tunnel up, apt upgrades to a newer build: the
// helper that answers afterwards is the new program, and no old one runs.
// (Asked to end before the new files are in place, the helper would be
// started again at once by the window, from the old files.)
TEST_F(PackageRigTest, AnUpgradeWhileTheHelperRunsLeavesOnlyTheNewBuild) {
  ASSERT_TRUE(window_);
  const pid_t before = busOwnerPid(kHelperName);
  ASSERT_GT(before, 0);
  const std::string v = versionOf(newer("zentrio"));
  ASSERT_NE(v, versionOf(older("zentrio")));
  // The administrator's own policy under the helper's name: not the
  // installer's, so it outlives the upgrade and the purge.
  writeFile(kOwnFiles[1], kAdministratorsPolicy);
  ASSERT_EQ(apt("install " + newer("zentrio")), 0) << aptLog();
  EXPECT_EQ(readFile(kOwnFiles[1]), kAdministratorsPolicy);
  // The window sees the old helper go and starts the new one itself, and
  // restores the tunnel on it.
  EXPECT_TRUE(waitFor(
      [&] {
        return ask(*window_, "get_status") == "{\"value\":true}" &&
               busOwnerPid(kHelperName) != before;
      },
      10000));
  const pid_t after = busOwnerPid(kHelperName);
  EXPECT_EQ(programOf(after), kPackaged);
  EXPECT_EQ(helperProcesses(), std::to_string(after) + " " + kPackaged + "\n");
  EXPECT_EQ(version(), "ok '" + v + "' '" + v + "'");
  EXPECT_EQ(readFile("/run/zen-rig/prompts"), "");
  EXPECT_EQ(verify(), "");
}

// The release helper has no test switches: started by hand on a bus of its
// own with all of them in its environment, it answers as it always does.
TEST_F(PackageRigTest, TheReleaseHelperReadsNoTestSwitches) {
  ASSERT_TRUE(fs::exists(kPackaged)) << "needs the package installed above";
  ASSERT_EQ(shell("dbus-daemon --session --fork --print-address=1 "
                  "--print-pid=1 >/run/zen-rig/own-bus"),
            0);
  std::istringstream started(readFile("/run/zen-rig/own-bus"));
  std::string address;
  std::string busPid;
  started >> address >> busPid;
  ASSERT_FALSE(address.empty());
  Child helper({{kPackaged},
                "root",
                nullptr,
                {{"DBUS_SYSTEM_BUS_ADDRESS", address},
                 {"ZEN_HELPER_TEST_BUS", "1"},
                 {"ZEN_HELPER_TEST_BUILD", "99"},
                 {"ZEN_HELPER_TEST_REFUSE", "1"},
                 {"ZEN_HELPER_TEST_EXIT_ON", "GetStatus"}}});
  const auto busctl = [&](const std::string& call) {
    shell("busctl --address='" + address +
          "' call com.zentrio.mac.helper /com/zentrio/mac/helper "
          "com.zentrio.mac.helper.ZENHelperProtocol " +
          call + " >/run/zen-rig/own-bus.out 2>&1");
    return readFile("/run/zen-rig/own-bus.out");
  };
  std::string version;
  for (int i = 0; i < 100 && version.rfind("ss ", 0) != 0; ++i) {
    version = busctl("GetVersion");
    if (version.rfind("ss ", 0) != 0) usleep(50 * 1000);
  }
  EXPECT_THAT(version, StartsWith("ss "));
  EXPECT_THAT(version, Not(HasSubstr("\"99\"")));
  EXPECT_EQ(busctl("Access s " + std::string(kCore)), "bss true \"\" \"\"\n");
  EXPECT_EQ(busctl("GetStatus"), "b false\n");
  EXPECT_EQ(busctl("ExitHelper"), "");
  EXPECT_EQ(helper.wait(), 0);
  shell("kill " + busPid);
}

TEST_F(PackageRigTest, ThePacketTunnelPlugInSavesAndConnectsAsTheUser) {
  const std::string deb = newer("zentrio-packet-tunnel");
  ASSERT_FALSE(deb.empty());
  ASSERT_EQ(apt("install " + deb), 0) << aptLog();
  // NetworkManager's name file names the installed plug-in service.
  constexpr char kNameFile[] =
      "/usr/lib/NetworkManager/VPN/com.zentrio.vpn.name";
  EXPECT_THAT(readFile(kNameFile),
              HasSubstr("program=/usr/lib/zentrio/plugins/PacketTunnel.appex/"
                        "zentrio-vpn-service\n"));
  for (const char* path :
       {"/usr/lib/zentrio/plugins/PacketTunnel.appex/zentrio-vpn-service",
        "/usr/share/dbus-1/system.d/com.zentrio.vpn.conf"}) {
    EXPECT_TRUE(fs::exists(path)) << path;
  }
  auto h = host();
  EXPECT_EQ(ask(*h, "access"), "{\"value\":null}");
  for (const char* line :
       {"set_token {\"app\":\"a\",\"uid\":\"u\",\"token\":\"t\","
        "\"device\":\"d\",\"version\":\"v\"}",
        "set_hive {\"ip\":\"10.0.0.1\",\"port\":\"443\",\"hive\":\"h\"}",
        "set_force_routing {\"state\":\"on\"}"}) {
    EXPECT_EQ(ask(*h, line), "{\"value\":null}");
  }
  EXPECT_EQ(ask(*h, "on {\"tlsMode\":\"31\"}"), "{\"value\":\"0\"}");
  EXPECT_TRUE(waitFor(
      [&] { return ask(*h, "get_status") == "{\"value\":true}"; }, 5000));
  const std::string store = std::string(getpwnam("zenactive")->pw_dir) +
                            "/.local/state/zentrio/tunnel-preferences.json";
  mode_t mode = 0;
  EXPECT_EQ(ownerOf(store.c_str(), &mode), uidOf("zenactive"));
  EXPECT_EQ(mode, 0600u);
  EXPECT_EQ(ask(*h, "off"), "{\"value\":null}");
  h->closeInput();
  EXPECT_EQ(h->wait(), 0);
}

// With the window still open, after a removal no helper runs and none can
// be started: the bus no longer knows the name.
TEST_F(PackageRigTest, AfterARemovalNoHelperRunsOrCanBeStarted) {
  ASSERT_TRUE(window_);
  ASSERT_GT(busOwnerPid(kHelperName), 0);
  hostCalls_.clear();
  ASSERT_EQ(apt("remove zentrio zentrio-packet-tunnel"), 0) << aptLog();
  EXPECT_THAT(version(),
              StartsWith("error org.freedesktop.DBus.Error.ServiceUnknown: "));
  // The window's own call cannot start one either; it told the interface
  // that the running tunnel lost its helper.
  EXPECT_EQ(ask(*window_, "get_status"), "{\"value\":null}");
  EXPECT_EQ(hostCalls_, "{\"hostCall\":\"vpn_helper_unavailable\"}\n");
  EXPECT_LT(busOwnerPid(kHelperName), 0);
  EXPECT_EQ(helperProcesses(), "");
  EXPECT_EQ(readFile("/run/zen-rig/prompts"), "");
}

// Everything of ours under /usr, /etc and /var, by name.
std::string oursLeft() {
  shell(
      "find /usr /etc /var -xdev -iname '*zentrio*' -print "
      "> /run/zen-rig/left 2>/dev/null");
  return readFile("/run/zen-rig/left");
}

TEST_F(PackageRigTest, APurgeLeavesNothingOfOursBehind) {
  ASSERT_TRUE(window_);
  // apt no longer knows removed packages that came from files: dpkg purges.
  ASSERT_EQ(shell("dpkg --purge zentrio zentrio-packet-tunnel "
                  ">>/run/zen-rig/apt.log 2>&1"),
            0)
      << aptLog();
  EXPECT_EQ(readFile(kOwnFiles[1]), kAdministratorsPolicy);
  fs::remove(kOwnFiles[1]);
  EXPECT_THAT(oursLeft(), IsEmpty());
  EXPECT_FALSE(fs::exists("/usr/local/libexec"));
  EXPECT_NE(shell("dpkg-query -W zentrio >/dev/null 2>&1"), 0);
  EXPECT_EQ(helperProcesses(), "");
  // The window, its program gone, still quits cleanly.
  window_->closeInput();
  EXPECT_EQ(window_->wait(), 0);
  window_.reset();
}

}  // namespace
}  // namespace zen::rig
