// The core wrappers against the real core library and a broken one, loaded
// the way the host loads them.
#include "tunnel_manager/vpn_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "linux/dl_library_loader.h"
#include "platform/platform.h"
#include "testing/fake_platform.h"
#include "testing/scratch_folder.h"

namespace zen {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// getenv returns null for an unset variable, and std::string must not be built from null. Unset
// and set-to-nothing therefore both come back as "", which is why callers check with empty().
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

class VPNManagerTest : public ::testing::Test {
 protected:
  // The Platform carries the addresses of fixture members, so those members must outlive the
  // manager. Each test keeps the manager in a local variable, which is gone before the fixture is
  // torn down.
  std::shared_ptr<VPNManager> make(
      const std::optional<std::string>& frameworks) {
    bundle_.frameworks = frameworks;
    Platform platform;
    platform.bundle = &bundle_;
    platform.libraryLoader = &loader_;
    platform.log = &log_;
    return std::make_shared<VPNManager>(platform);
  }

  zen::testing::FakeBundle bundle_;
  DlLibraryLoader loader_;
  zen::testing::RecordingLog log_;
};

TEST_F(VPNManagerTest, RealCoreAnswersAndKeepsTheDeviceFields) {
  // With the variable unset the folder would become plain "/lib", so the test stops here instead
  // of failing later on a misleading path.
  ASSERT_FALSE(env("ZEN_BUNDLE_DIR").empty());
  auto vpn = make(env("ZEN_BUNDLE_DIR") + "/lib");

  // The version is there before any initialisation.
  EXPECT_THAT(vpn->getTunnelVersion().value_or(""), HasSubstr("zentrio-core"));

  vpn->tunnelInit("app", std::nullopt, "brand", "model", "14.1");
  EXPECT_EQ(vpn->deviceApp(), "app");
  EXPECT_EQ(vpn->deviceName(), std::nullopt) << "absent stays absent";
  EXPECT_EQ(vpn->deviceOsVersion(), "14.1");
  // ... while the core received the empty text in its place.
  EXPECT_EQ(vpn->tunnelProperty("device_name"), "");
  EXPECT_EQ(vpn->tunnelProperty("device_brand"), "brand");
  EXPECT_EQ(vpn->tunnelProperty("initialized"), "true");
  // An absent key still gives an empty text. nullopt is what the tests below get when the library
  // or the symbol cannot be used.
  EXPECT_EQ(vpn->tunnelProperty(std::nullopt), "");
  EXPECT_TRUE(log_.systemLines().empty());
}

TEST_F(VPNManagerTest, RealCoreTextsStayPerThread) {
  auto vpn = make(env("ZEN_BUNDLE_DIR") + "/lib");
  vpn->tunnelInit("a", "n", "b", "m", "o");
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  // Three threads each compare their own key 2000 times, 6000 reads in all. If the threads shared
  // one result buffer, one key's text would show up under another. The key is captured by value
  // because the loop variable moves on while the thread runs.
  for (const char* key : {"device_app", "device_model", "device_brand"}) {
    threads.emplace_back([&, key] {
      const std::string expected = *vpn->tunnelProperty(key);
      for (int i = 0; i < 2000; ++i) {
        if (vpn->tunnelProperty(key) != expected) ++mismatches;
      }
    });
  }
  // The threads refer to vpn and mismatches on this stack frame, so they must be joined before the
  // count is read and before the test returns.
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(VPNManagerTest, NonUtf8ResultAndMissingSymbol) {
  const std::string broken = ZEN_BROKEN_CORE;
  // The broken library stands in the bundle's folder under the usual name.
  const zen::testing::ScratchFolder scratch("zen-broken-bundle-lib");
  const std::string& dir = scratch.path();
  std::filesystem::copy_file(broken, dir + "/core.dylib",
                             std::filesystem::copy_options::overwrite_existing);
  auto vpn = make(dir);

  EXPECT_EQ(vpn->getTunnelVersion(), std::nullopt) << "not UTF-8";
  EXPECT_EQ(vpn->tunnelProperty("x"), std::nullopt) << "no such symbol";
  vpn->tunnelInit("a", "b", "c", "d", "e");
  EXPECT_EQ(vpn->deviceApp(), "a");
  EXPECT_THAT(log_.systemLines(),
              ElementsAre(AllOf(HasSubstr(dir + "/core.dylib"),
                                HasSubstr("TunnelProperty"))));
}

TEST_F(VPNManagerTest, MissingLibraryLogsOnceNamingThePath) {
  auto vpn = make(std::nullopt);
  EXPECT_EQ(vpn->getTunnelVersion(), std::nullopt);
  EXPECT_EQ(vpn->tunnelProperty("x"), std::nullopt);
  vpn->tunnelInit(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                  std::nullopt);
  // Three calls went to the missing library, yet one line is expected. With no frameworks folder
  // the path starts from nothing, hence "/core.dylib".
  EXPECT_THAT(
      log_.systemLines(),
      ElementsAre(HasSubstr("core library unavailable at /core.dylib")));
}

}  // namespace
}  // namespace zen
