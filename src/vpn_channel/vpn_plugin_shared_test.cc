// The shared instance is process-wide, so it has a test binary of its own.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "testing/fake_platform.h"
#include "vpn_channel/vpn_plugin.h"

namespace zen {
namespace {

TEST(VPNPluginSharedTest, TwoThreadsAskingAtOnceGetOneInstance) {
  static zen::testing::TestPlatform* fakes = new zen::testing::TestPlatform();
  Platform::install(fakes->platform());

  constexpr int kThreads = 8;
  std::latch ready(kThreads);
  std::vector<VPNPlugin*> seen(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.arrive_and_wait();
      seen[i] = VPNPlugin::sharedInstance().get();
    });
  }
  for (auto& t : threads) t.join();
  for (VPNPlugin* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_NE(seen[0], nullptr);
  // Construction asks for the plug-ins folder once.
  EXPECT_EQ(fakes->bundle.plugInsQueries.load(), 1);
}

}  // namespace
}  // namespace zen
