// GIO's network monitor and the interfaces' kinds in a network namespace of
// the test's own: an interface brought up and removed there is seen, and
// told, as the connectivity plug-in needs. Root only; skipped elsewhere.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "linux/gio_network_monitor.h"
#include "tests/integration/test_main_context.h"

namespace zen {
namespace {

bool run(const char* command) { return std::system(command) == 0; }

TEST(GioNetworkMonitorTest, SeesAnInterfaceComeAndGo) {
  // Before GLib makes any thread, so that all of them live in the new
  // namespace, where only a loopback that is down exists; sysfs mounted
  // again in a mount namespace of our own shows that namespace's
  // interfaces.
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    // Root is needed, and a process of one thread for the mount namespace.
    GTEST_SKIP() << "no namespaces of our own here: " << std::strerror(errno);
  }
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ASSERT_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0);
  testing::TestMainContext context;
  GioNetworkMonitor monitor;
  EXPECT_EQ(monitor.current(), std::vector<NetworkKind>{});

  int changes = 0;
  monitor.start([&changes] { ++changes; });
  ASSERT_TRUE(
      run("ip link add zen0 type veth peer name zen1 && "
          "ip address add 10.77.0.1/24 dev zen0 && "
          "ip link set zen1 up && ip link set zen0 up && "
          "ip route add default dev zen0"));
  // A veth is no port of a real device: "other", as a VPN's.
  EXPECT_TRUE(context.spinUntil(
      [&] {
        return changes > 0 && monitor.current() ==
                                  std::vector<NetworkKind>{NetworkKind::kOther};
      },
      10000));

  const int before = changes;
  ASSERT_TRUE(run("ip link delete zen0"));
  EXPECT_TRUE(context.spinUntil(
      [&] { return changes > before && monitor.current().empty(); }, 10000));
}

}  // namespace
}  // namespace zen
