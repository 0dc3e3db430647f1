// Interface kinds read from a sysfs tree laid out as the kernel lays it out.
#include "linux/network_interfaces.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace zen {
namespace {

namespace fs = std::filesystem;

struct Interface {
  const char* name;
  const char* type;
  const char* flags;
  const char* operstate;
  const char* devtype;  // "" for none
  bool wireless;
  bool device;  // a real device behind it
};

class NetworkInterfacesTest : public ::testing::Test {
 protected:
  NetworkInterfacesTest() {
    char pattern[] = "/tmp/zen-net-XXXXXX";
    root_ = mkdtemp(pattern);
    const Interface interfaces[] = {
        {"lo", "772", "0x9", "unknown", "", false, false},
        {"eth0", "1", "0x1003", "up", "", false, true},
        {"eth1", "1", "0x1002", "down", "", false, true},
        {"wlp2s0", "1", "0x1003", "up", "wlan", true, true},
        {"wwan0", "519", "0x1091", "unknown", "wwan", false, true},
        {"tun0", "65534", "0x1091", "unknown", "", false, false},
        {"docker0", "1", "0x1003", "up", "bridge", false, false},
        {"veth1", "1", "0x1003", "up", "", false, false},
        {"enp0s31f6", "1", "0x1003", "dormant", "", false, true},
    };
    for (const Interface& i : interfaces) {
      const fs::path dir = root_ / "sys/class/net" / i.name;
      fs::create_directories(dir);
      std::ofstream(dir / "type") << i.type << "\n";
      std::ofstream(dir / "flags") << i.flags << "\n";
      std::ofstream(dir / "operstate") << i.operstate << "\n";
      std::ofstream uevent(dir / "uevent");
      uevent << "INTERFACE=" << i.name << "\n";
      if (*i.devtype) uevent << "DEVTYPE=" << i.devtype << "\n";
      if (i.wireless) fs::create_directories(dir / "wireless");
      if (i.device) fs::create_directories(dir / "device");
    }
  }
  ~NetworkInterfacesTest() override { fs::remove_all(root_); }

  fs::path root_;
};

TEST_F(NetworkInterfacesTest, KindsOfTheInterfacesThatAreUpWithAnAddress) {
  using K = NetworkKind;
  const struct {
    const char* name;
    std::set<std::string> withAddress;
    std::vector<NetworkKind> expected;
  } cases[] = {
      {"no address anywhere", {}, {}},
      {"loopback never counts", {"lo"}, {}},
      {"a wired port", {"eth0"}, {K::kEthernet}},
      {"a wired port that is down", {"eth1"}, {}},
      {"a port still waiting to authenticate", {"enp0s31f6"}, {}},
      {"wireless", {"wlp2s0"}, {K::kWifi}},
      {"mobile broadband", {"wwan0"}, {K::kMobile}},
      {"a tunnel", {"tun0"}, {K::kOther}},
      {"a bridge and a veth are no wired port",
       {"docker0", "veth1"},
       {K::kOther}},
      {"all at once, each once, in order",
       {"tun0", "eth0", "wwan0", "wlp2s0", "docker0"},
       {K::kWifi, K::kMobile, K::kEthernet, K::kOther}},
      {"an address on an interface that is gone", {"eth9"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(networkKinds(root_.string(), c.withAddress), c.expected)
        << c.name;
  }
}

TEST(NetworkInterfacesMachineTest, LoopbackIsNeverRoutable) {
  EXPECT_FALSE(interfacesWithRoutableAddress().contains("lo"));
}

}  // namespace
}  // namespace zen
