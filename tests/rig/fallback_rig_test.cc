// The embedded fallback as a user runs it, inside an isolated root
// (tests/rig/polkit_rig.sh for the users and sd-login's folders): the
// user's provider outlives the host that started it, as a transient unit
// of the user's service manager where one runs and as a detached process
// otherwise, and ends when the user logs out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/integration/detached_processes.h"
#include "tests/integration/extension_bundle.h"
#include "tests/rig/rig_support.h"

namespace zen {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kUser[] = "zenactive";

constexpr auto gone = testing::processGone;

class FallbackRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = rig::unavailable()) GTEST_SKIP() << *why;
    char pattern[] = "/tmp/zen-fallback-rig-XXXXXX";
    scratch_ = mkdtemp(pattern);
    fs::permissions(scratch_, fs::perms::owner_all | fs::perms::group_read |
                                  fs::perms::group_exec |
                                  fs::perms::others_read |
                                  fs::perms::others_exec);
    bundle_ = testing::extensionBundle(scratch_ / "bundle");
    uid_ = rig::uidOf(kUser);
    runtime_ = "/run/user/" + std::to_string(uid_);
    fs::create_directories(runtime_);
    ASSERT_EQ(chown(runtime_.c_str(), uid_, uid_), 0);
    fs::permissions(runtime_, fs::perms::owner_all);
  }
  void TearDown() override {
    if (!runtime_.empty()) testing::removeFolder(runtime_);
    if (!scratch_.empty()) testing::removeFolder(scratch_);
  }

  // One run of the user's host: each command's answer, then it quits.
  std::vector<std::string> host(const std::vector<std::string>& commands,
                                const rig::LoginSession* session = nullptr) {
    rig::Child child({{ZEN_RIG_FALLBACK_HOST},
                      kUser,
                      session,
                      {{"ZEN_RIG_BUNDLE", bundle_.string()},
                       {"XDG_RUNTIME_DIR", runtime_}}});
    std::vector<std::string> said;
    for (const auto& command : commands) {
      child.send(command);
      said.push_back(child.readLine(30000).value_or("(nothing)"));
    }
    child.closeInput();
    EXPECT_EQ(child.wait(), 0);
    return said;
  }

  // "connected PID ..." -> PID.
  static pid_t pidIn(const std::string& line) {
    return std::atoi(line.c_str() + std::string("connected ").size());
  }

  std::string asUser(const std::string& command) {
    rig::shell("runuser -u " + std::string(kUser) + " -- env XDG_RUNTIME_DIR=" +
               runtime_ + " " + command + " > /run/zen-rig/out 2>&1");
    return rig::readFile("/run/zen-rig/out");
  }

  fs::path scratch_;
  fs::path bundle_;
  uid_t uid_ = 0;
  std::string runtime_;
};

TEST_F(FallbackRigTest,
       WithoutAUserManagerTheProviderIsDetachedAndEndsAtLogout) {
  for (const char* logout : {"the session ends", "the user is left closing"}) {
    SCOPED_TRACE(logout);
    auto seat = std::make_unique<rig::LoginSession>("c7", kUser, true);
    const auto started = host({"start"}, seat.get());
    ASSERT_THAT(started[0], StartsWith("connected "));
    EXPECT_THAT(started[0], HasSubstr(" detached"));
    const pid_t provider = pidIn(started[0]);
    // The host quit; its provider runs on, as the user's, and the next host
    // finds it.
    EXPECT_FALSE(gone(provider));
    EXPECT_THAT(rig::readFile("/proc/" + std::to_string(provider) + "/status"),
                HasSubstr("Uid:\t" + std::to_string(uid_)));
    EXPECT_EQ(host({"status"}, seat.get())[0],
              "connected " + std::to_string(provider));

    if (std::string_view(logout) == "the session ends") {
      seat.reset();
    } else {
      // A logout with processes left in the session leaves it closing.
      seat->beginClosing();
    }
    EXPECT_TRUE(rig::waitFor([&] { return gone(provider); }, 10000))
        << "ends at logout";
    EXPECT_EQ(host({"status"})[0], "disconnected");
    seat.reset();
  }
}

// The user's service manager, run as logind's user@.service runs it: a
// cgroup delegated to the user, its private socket in the runtime folder.
class UserManager {
 public:
  UserManager(uid_t uid, const std::string& runtime) : cgroup_(cgroupFolder()) {
    fs::create_directories("/run/systemd/system");  // booted with systemd
    fs::create_directories(cgroup_);
    rig::shell("chown -R " + std::to_string(uid) + " " + cgroup_);
    rig::shell("sh -c 'echo $$ > " + cgroup_ +
               "/cgroup.procs; exec runuser -u " + kUser +
               " -- env XDG_RUNTIME_DIR=" + runtime +
               " /lib/systemd/systemd --user' > /run/zen-rig/manager.log "
               "2>&1 & echo $! > /run/zen-rig/manager.pid");
    pid_ = std::atoi(rig::readFile("/run/zen-rig/manager.pid").c_str());
    running_ = rig::waitFor(
        [&] { return fs::exists(runtime + "/systemd/private"); }, 10000);
  }
  ~UserManager() {
    stop();
    // Depth first: what the manager made under its cgroup, then the cgroup.
    std::vector<fs::path> folders;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(cgroup_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
      if (it->is_directory()) folders.push_back(it->path());
    }
    for (auto f = folders.rbegin(); f != folders.rend(); ++f) rmdir(f->c_str());
    rmdir(cgroup_.c_str());
    fs::remove_all("/run/systemd/system", ignored);
  }

  bool running() const { return running_; }
  // What logind does at the last logout: user@.service stops, and the
  // manager stops every unit of its own.
  void stop() {
    if (pid_ > 0) kill(pid_, SIGTERM);
    rig::waitFor([&] { return gone(pid_); }, 10000);
    pid_ = 0;
  }

 private:
  static std::string cgroupFolder() {
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
      if (line.find(" - cgroup2 ") == std::string::npos) continue;
      std::istringstream fields(line);
      std::string field;
      for (int i = 0; i < 5; ++i) fields >> field;
      return field + "/zen-fallback-rig-" + std::to_string(getpid());
    }
    return "";
  }

  std::string cgroup_;
  pid_t pid_ = 0;
  bool running_ = false;
};

TEST_F(FallbackRigTest, WithTheUsersManagerTheProviderIsItsUnitAndEndsWithIt) {
  UserManager manager(uid_, runtime_);
  if (!manager.running()) {
    GTEST_SKIP() << "the user's service manager does not run here: "
                 << rig::readFile("/run/zen-rig/manager.log");
  }
  const auto started = host({"start"});
  ASSERT_THAT(started[0], StartsWith("connected "));
  const std::string unit = started[0].substr(started[0].find(" unit ") +
                                             std::string(" unit ").size());
  ASSERT_THAT(unit, StartsWith("zentrio-tunnel-"));
  const pid_t provider = pidIn(started[0]);
  // The host quit; the unit runs on.
  EXPECT_EQ(asUser("systemctl --user is-active " + unit), "active\n");
  EXPECT_THAT(rig::readFile("/proc/" + std::to_string(provider) + "/cgroup"),
              HasSubstr(unit));

  EXPECT_EQ(host({"status", "stop"}),
            (std::vector<std::string>{"connected " + std::to_string(provider),
                                      "disconnected"}));
  EXPECT_TRUE(rig::waitFor([&] { return gone(provider); }, 10000));
  // Collected once it ended.
  EXPECT_TRUE(rig::waitFor(
      [&] {
        return asUser("systemctl --user is-active " + unit) != "active\n";
      },
      10000));

  // The manager stopping (the user's last logout) stops the tunnel too.
  const auto again = host({"start"});
  ASSERT_THAT(again[0], StartsWith("connected "));
  const pid_t second = pidIn(again[0]);
  manager.stop();
  EXPECT_TRUE(rig::waitFor([&] { return gone(second); }, 10000));
  EXPECT_EQ(host({"status"})[0], "disconnected");
}

}  // namespace
}  // namespace zen
