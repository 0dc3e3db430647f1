// The first launch through the real host on Xvfb, as a new user meets it:
// with an interface that makes no call, the host's own tray (its start and
// its menu's opening) installs no helper, starts none and sends a helper
// nothing, whether the helper is missing or installed and not running.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/ui/tray_watcher.h"
#include "tests/ui/ui_host.h"

namespace zen {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::UiHost;

constexpr char kHelperName[] = "com.zentrio.mac.helper";
constexpr char kInstalled[] =
    "/usr/local/libexec/zentrio/com.zentrio.mac.helper";

// The build's bundle with an interface page that makes no call at all. The
// programs are copies: the host finds its bundle from its own file.
fs::path quietBundle(const fs::path& at) {
  const fs::path bundle = ZEN_BUNDLE_DIR;
  fs::create_directories(at / "bin");
  fs::create_directories(at / "ui");
  for (const char* program : {"zentrio", "zentrio-call"}) {
    fs::copy_file(bundle / "bin" / program, at / "bin" / program);
  }
  for (const char* item : {"Info.json", "lib", "libexec", "share", "plugins"}) {
    fs::create_symlink(bundle / item, at / item);
  }
  std::ofstream(at / "ui" / "index.html")
      << "<!doctype html><title>Zentrio</title><p>No call.</p>\n";
  return at;
}

// Every message on the bus that names the helper: sent to its name, or
// asking the bus about it (activation, its owner).
class HelperTraffic {
 public:
  HelperTraffic(const UiHost& host, const fs::path& file)
      : host_(host), file_(file) {
    pid_ = testing::spawn("dbus-monitor",
                          {"--address", host.bus().address(),
                           std::string("destination='") + kHelperName + "'",
                           std::string("arg0='") + kHelperName + "'"},
                          {}, file.string(), "/dev/null");
  }
  ~HelperTraffic() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  // Whether the monitor listens: it has become one (the bus told it that
  // it lost its own name) and heard a question that names the helper.
  // What it heard until then is not judged by seen().
  bool listening() {
    if (!eventually([&] {
          return testing::readFile(file_).find("member=NameLost") !=
                 std::string::npos;
        })) {
      return false;
    }
    host_.bus().ownerPid(kHelperName);
    if (!eventually([&] { return seen(); })) return false;
    from_ = testing::readFile(file_).size();
    return true;
  }
  bool seen() const {
    return testing::readFile(file_).find(kHelperName, from_) !=
           std::string::npos;
  }

 private:
  const UiHost& host_;
  fs::path file_;
  pid_t pid_ = -1;
  size_t from_ = 0;
};

struct FirstLaunch {
  const char* name;
  bool helperInstalled;
};

TEST(FirstLaunchTest, TheTrayAsksNothingOfAHelperNobodyCalled) {
  for (const FirstLaunch& c :
       {FirstLaunch{"the helper missing", false},
        FirstLaunch{"the helper installed, not running", true}}) {
    SCOPED_TRACE(c.name);
    char pattern[] = "/tmp/zen-first-XXXXXX";
    const fs::path scratch = mkdtemp(pattern);
    {
      UiHost host(scratch.string(), quietBundle(scratch / "bundle").string());
      const fs::path root = scratch / "root";
      if (c.helperInstalled) {
        // As the sandbox's own installation leaves it: installed, and
        // started by the bus only when something calls it.
        const pid_t installer =
            testing::spawn(ZEN_BUNDLE_DIR "/libexec/com.zentrio.mac.helper",
                           {"--install", root.string()}, host.env());
        ASSERT_EQ(testing::waitExit(installer), 0);
      }
      ASSERT_EQ(fs::exists(root.string() + kInstalled), c.helperInstalled);
      ASSERT_LE(host.bus().ownerPid(kHelperName), 0);

      testing::TrayWatcher panel(host.bus().address());
      ASSERT_TRUE(eventually([&] { return panel.serving(); }));
      HelperTraffic traffic(host, scratch / "monitor.out");
      ASSERT_TRUE(traffic.listening())
          << testing::readFile(scratch / "monitor.out");
      ASSERT_TRUE(host.start()) << host.stderrText();
      ASSERT_TRUE(eventually([&] { return !panel.registered().empty(); }))
          << host.stderrText();
      // The person opens the tray's menu; the host has answered once the
      // call returns. A few seconds more for anything it started then.
      ASSERT_TRUE(panel.aboutToShow());
      EXPECT_EQ(panel.labels()[2], "(Status unknown)");
      std::this_thread::sleep_for(std::chrono::seconds(2));

      EXPECT_EQ(fs::exists(root.string() + kInstalled), c.helperInstalled)
          << "installed by the host";
      EXPECT_FALSE(traffic.seen())
          << testing::readFile(scratch / "monitor.out");
      EXPECT_LE(host.bus().ownerPid(kHelperName), 0) << "the helper runs";
      // The monitor itself hears what names the helper (the owner question
      // just asked).
      EXPECT_TRUE(eventually([&] { return traffic.seen(); }));
    }
    fs::remove_all(scratch);
  }
}

}  // namespace
}  // namespace zen
