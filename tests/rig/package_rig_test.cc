// The application installed like real Linux software and used as a person
// would, with no sandbox switch: the Debian packages installed with apt in
// an isolated root that runs the real system bus daemon and polkitd
// (tests/rig/polkit_rig.sh), the helper installed through pkexec after one
// prompt, the tunnel driven through it, the packet-tunnel plug-in added and
// used, and everything of ours gone after a purge. The cases run in order
// and share the rig. ZEN_RIG_PACKAGES names the folder of the packages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "tests/rig/rig_support.h"

namespace zen::rig {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr char kHost[] = "/usr/lib/zentrio/bin/zentrio-host";
constexpr char kInstalled[] =
    "/usr/local/libexec/zentrio/com.zentrio.mac.helper";
constexpr char kCore[] = "/usr/lib/zentrio/lib/core.dylib";

fs::path packages() {
  const char* dir = std::getenv("ZEN_RIG_PACKAGES");
  return dir ? dir : "";
}

// The package file whose name starts with `name` and a "_".
std::string packageFile(const std::string& name) {
  for (const auto& entry : fs::directory_iterator(packages())) {
    const std::string file = entry.path().filename().string();
    if (file.rfind(name + "_", 0) == 0 && entry.path().extension() == ".deb") {
      return entry.path().string();
    }
  }
  return "";
}

class PackageRigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (unavailable() || packages().empty()) return;
    seat_ = std::make_unique<LoginSession>("c1", "zenactive", true);
    agent_ = std::make_unique<Child>(
        Child::Options{{ZEN_RIG_AUTH_AGENT, "c1"}, "root", seat_.get(), {}});
    agentReady_ = agent_->readLine(10000) == "registered";
  }
  static void TearDownTestSuite() {
    agent_.reset();
    seat_.reset();
  }
  void SetUp() override {
    if (auto why = unavailable()) GTEST_SKIP() << *why;
    if (packages().empty()) GTEST_SKIP() << "no packages (ZEN_RIG_PACKAGES)";
    ASSERT_TRUE(agentReady_)
        << "the rig's authentication agent did not register";
    writeFile("/run/zen-rig/prompts", "");
    writeFile("/run/zen-rig/agent-answer", "approve");
    writeFile("/run/zen-rig/install-answer", "ask");
  }

  static std::unique_ptr<Child> host() {
    return std::make_unique<Child>(
        Child::Options{{kHost}, "zenactive", seat_.get(), {}});
  }
  static std::string ask(Child& host, const std::string& line) {
    host.send(line);
    return host.readLineStartingWith("{").value_or("(no answer)");
  }
  static int apt(const std::string& arguments) {
    return shell(
        "DEBIAN_FRONTEND=noninteractive apt-get -y -q "
        "-o Dpkg::Use-Pty=0 " +
        arguments + " >>/run/zen-rig/apt.log 2>&1");
  }

  static std::unique_ptr<LoginSession> seat_;
  static std::unique_ptr<Child> agent_;
  static bool agentReady_;
  static std::chrono::steady_clock::time_point installStarted_;
};

std::unique_ptr<LoginSession> PackageRigTest::seat_;
std::unique_ptr<Child> PackageRigTest::agent_;
bool PackageRigTest::agentReady_ = false;
std::chrono::steady_clock::time_point PackageRigTest::installStarted_;

TEST_F(PackageRigTest, InstallsWithApt) {
  const std::string deb = packageFile("zentrio");
  ASSERT_FALSE(deb.empty());
  std::printf("figure: %s is %lld kB\n", fs::path(deb).filename().c_str(),
              static_cast<long long>(fs::file_size(deb) / 1024));
  installStarted_ = std::chrono::steady_clock::now();
  ASSERT_EQ(apt("install " + deb), 0) << readFile("/run/zen-rig/apt.log");
  EXPECT_EQ(shell("dpkg-query -W -f='figure: installed size ${Installed-Size} "
                  "kB\\n' zentrio"),
            0);
  for (const char* path :
       {"/usr/bin/zentrio", "/usr/bin/zentrio-call", kHost, kCore,
        "/usr/lib/zentrio/libexec/com.zentrio.mac.helper",
        "/usr/share/applications/com.zentrio.app.desktop",
        "/usr/share/icons/hicolor/scalable/apps/com.zentrio.app.svg",
        "/usr/share/polkit-1/actions/com.zentrio.helper.install.policy"}) {
    EXPECT_TRUE(fs::exists(path)) << path;
  }
  // Not installed until the application needs it.
  EXPECT_FALSE(fs::exists(kInstalled));
}

TEST_F(PackageRigTest, ADismissedPromptGivesTheLoadingAuthorizationsMessage) {
  writeFile("/run/zen-rig/agent-answer", "cancel");
  auto h = host();
  EXPECT_EQ(ask(*h, "set_force_routing {\"state\":\"on\"}"),
            "{\"error\":{\"code\":\"xpc_connection_error\",\"details\":null,"
            "\"message\":\"Helper installation error. Unable to get a valid "
            "loading authorization reference to load Helper daemon\"}}");
  EXPECT_EQ(readFile("/run/zen-rig/prompts"), "com.zentrio.helper.install\n");
  EXPECT_FALSE(fs::exists(kInstalled));
  h->closeInput();
  EXPECT_EQ(h->wait(), 0);
}

uid_t ownerOf(const char* path, mode_t* mode) {
  struct stat info {};
  lstat(path, &info);
  *mode = info.st_mode & 07777;
  return info.st_uid;
}

TEST_F(PackageRigTest, TheFirstStartInstallsTheHelperAndDrivesTheTunnel) {
  auto h = host();
  EXPECT_EQ(ask(*h, "access"), "{\"value\":\"0\"}");
  std::printf("figure: %.1f s from apt-get install to the first answer\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                            installStarted_)
                  .count());
  EXPECT_EQ(readFile("/run/zen-rig/prompts"), "com.zentrio.helper.install\n");
  for (const auto& [path, wanted] : std::vector<std::pair<const char*, mode_t>>{
           {kInstalled, 0755},
           {"/usr/local/share/dbus-1/system-services/"
            "com.zentrio.mac.helper.service",
            0644},
           {"/etc/dbus-1/system.d/com.zentrio.mac.helper.conf", 0644},
           {"/usr/share/polkit-1/actions/com.zentrio.helper.policy", 0644}}) {
    SCOPED_TRACE(path);
    mode_t mode = 0;
    EXPECT_EQ(ownerOf(path, &mode), 0u);
    EXPECT_EQ(mode, wanted);
  }
  EXPECT_EQ(busOwnerUid("com.zentrio.mac.helper"), 0);
  EXPECT_EQ(ask(*h, "init {\"app\":\"zentrio\",\"device_name\":\"rig\"}"),
            "{\"value\":null}");
  EXPECT_EQ(ask(*h,
                "set_hive {\"ip\":\"10.0.0.1\",\"port\":\"443\","
                "\"hive\":\"h\"}"),
            "{\"value\":null}");
  EXPECT_EQ(ask(*h,
                "on {\"tlsMode\":\"31\",\"dnsMode\":\"\","
                "\"useProxy\":\"false\"}"),
            "{\"value\":\"0\"}");
  EXPECT_EQ(ask(*h, "get_status"), "{\"value\":true}");
  // Another user of the machine is refused by the helper.
  EXPECT_EQ(callHelper("zenother", nullptr, "IosOff", "s", {kCore}),
            "error org.freedesktop.DBus.Error.AccessDenied: Not authorized by "
            "polkit for com.zentrio.helper.control.");
  EXPECT_EQ(ask(*h, "get_status"), "{\"value\":true}");
  EXPECT_EQ(ask(*h, "off"), "{\"value\":null}");
  EXPECT_EQ(ask(*h, "get_status"), "{\"value\":false}");
  // Quitting asks the helper to exit.
  const pid_t helper = busOwnerPid("com.zentrio.mac.helper");
  ASSERT_GT(helper, 0);
  h->closeInput();
  EXPECT_EQ(h->wait(), 0);
  EXPECT_LT(busOwnerPid("com.zentrio.mac.helper"), 0);
  EXPECT_EQ(readFile("/run/zen-rig/prompts"), "com.zentrio.helper.install\n");
}

TEST_F(PackageRigTest, ThePacketTunnelPlugInSavesAndConnectsAsTheUser) {
  const std::string deb = packageFile("zentrio-packet-tunnel");
  ASSERT_FALSE(deb.empty());
  ASSERT_EQ(apt("install " + deb), 0) << readFile("/run/zen-rig/apt.log");
  // NetworkManager's name file names the installed plug-in service.
  constexpr char kNameFile[] =
      "/usr/lib/NetworkManager/VPN/com.zentrio.vpn.name";
  EXPECT_THAT(readFile(kNameFile),
              HasSubstr("program=/usr/lib/zentrio/plugins/PacketTunnel.appex/"
                        "zentrio-vpn-service\n"));
  for (const char* path :
       {"/usr/lib/zentrio/plugins/PacketTunnel.appex/zentrio-vpn-service",
        "/usr/share/dbus-1/system.d/com.zentrio.vpn.conf",
        "/usr/share/polkit-1/actions/com.zentrio.helper.policy"}) {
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
  bool up = false;
  for (int i = 0; i < 50 && !up; ++i) {
    up = ask(*h, "get_status") == "{\"value\":true}";
    if (!up) usleep(100 * 1000);
  }
  EXPECT_TRUE(up);
  const std::string store = std::string(getpwnam("zenactive")->pw_dir) +
                            "/.local/state/zentrio/tunnel-preferences.json";
  mode_t mode = 0;
  EXPECT_EQ(ownerOf(store.c_str(), &mode), uidOf("zenactive"));
  EXPECT_EQ(mode, 0600u);
  EXPECT_EQ(ask(*h, "off"), "{\"value\":null}");
  h->closeInput();
  EXPECT_EQ(h->wait(), 0);
}

// An upgrade (here: the same version again) asks a running helper to end,
// so that it does not go on running the program of the version that went.
TEST_F(PackageRigTest, AnUpgradeAsksTheRunningHelperToEnd) {
  ASSERT_EQ(callHelper("zenactive", seat_.get(), "GetStatus", "", {}),
            "ok false");
  ASSERT_GT(busOwnerPid("com.zentrio.mac.helper"), 0);
  ASSERT_EQ(apt("install --reinstall " + packageFile("zentrio")), 0)
      << readFile("/run/zen-rig/apt.log");
  EXPECT_LT(busOwnerPid("com.zentrio.mac.helper"), 0);
}

TEST_F(PackageRigTest, APurgeLeavesNothingOfOursBehind) {
  ASSERT_EQ(apt("purge zentrio zentrio-packet-tunnel"), 0)
      << readFile("/run/zen-rig/apt.log");
  for (const char* path :
       {"/usr/lib/zentrio", "/usr/bin/zentrio", "/usr/bin/zentrio-call",
        "/usr/share/applications/com.zentrio.app.desktop",
        "/usr/share/icons/hicolor/scalable/apps/com.zentrio.app.svg",
        "/usr/share/polkit-1/actions/com.zentrio.helper.install.policy",
        "/usr/share/polkit-1/actions/com.zentrio.helper.policy",
        "/usr/lib/NetworkManager/VPN/com.zentrio.vpn.name",
        "/usr/share/dbus-1/system.d/com.zentrio.vpn.conf",
        "/usr/share/doc/zentrio", "/usr/share/man/man1/zentrio.1.gz",
        "/usr/local/libexec/zentrio",
        // One path, split for its length.
        // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
        "/usr/local/share/dbus-1/system-services/"
        "com.zentrio.mac.helper.service",
        "/etc/dbus-1/system.d/com.zentrio.mac.helper.conf",
        "/var/cache/zentrio-helper"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
  }
  EXPECT_NE(shell("dpkg-query -W zentrio >/dev/null 2>&1"), 0);
}

}  // namespace
}  // namespace zen::rig
