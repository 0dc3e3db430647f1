// The VPN plug-in service's life cycle as NetworkManager drives it, driven
// here by hand on the rig's system bus: a Disconnect that comes while its
// Connect is still being carried out abandons the start, takes down what
// it made (the tun device among it), reports stopped and ends the service.
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "packet_tunnel/nm_plugin_interface.h"
#include "packet_tunnel/nm_vpn_names.h"
#include "tests/rig/nm_rig_host.h"
#include "tests/rig/rig_support.h"

namespace zen {
namespace {

using Clock = std::chrono::steady_clock;

// The vpn setting NetworkManager hands over: a gateway and the token.
int appendConnection(sd_bus_message* m) {
  int r = sd_bus_message_open_container(m, 'a', "{sa{sv}}");
  if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sa{sv}");
  if (r >= 0) r = sd_bus_message_append(m, "s", nm_vpn::kVpnSetting);
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r >= 0) {
    r = sd_bus_message_append(m, "{sv}", nm_vpn::kVpnSecrets, "a{ss}", 2, "ip",
                              rig::kGateway, "token", "t-life");
  }
  for (int i = 0; i < 3 && r >= 0; ++i) r = sd_bus_message_close_container(m);
  return r;
}

// The service as NetworkManager sees it: its state signals, and calls.
class PluginDriver {
 public:
  PluginDriver() {
    EXPECT_GE(sd_bus_open_system(&bus_), 0);
    EXPECT_GE(sd_bus_match_signal(bus_, nullptr, nullptr, nm_vpn::kPluginPath,
                                  nm_vpn::kPluginInterface, "StateChanged",
                                  &PluginDriver::onState, this),
              0);
  }
  ~PluginDriver() { sd_bus_flush_close_unref(bus_); }

  // Sends without waiting for the answer; the answer is counted.
  void send(const char* member) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &m, nm_vpn::kServiceType,
                                           nm_vpn::kPluginPath,
                                           nm_vpn::kPluginInterface, member);
    if (r >= 0 && std::string(member) == "Connect") r = appendConnection(m);
    if (r >= 0) {
      r = sd_bus_call_async(bus_, nullptr, m, &PluginDriver::onAnswer, this, 0);
    }
    sd_bus_message_unref(m);
    EXPECT_GE(r, 0) << member;
  }
  // Serves the bus until `done` or `limitMs`.
  bool until(const std::function<bool()>& done, int limitMs = 10000) {
    const auto end = Clock::now() + std::chrono::milliseconds(limitMs);
    while (!done() && Clock::now() < end) {
      if (sd_bus_process(bus_, nullptr) > 0) continue;
      sd_bus_wait(bus_, 50000);
    }
    return done();
  }

  std::vector<uint32_t> states;
  int answers = 0;

 private:
  static int onState(sd_bus_message* m, void* self, sd_bus_error*) {
    uint32_t state = 0;
    if (sd_bus_message_read(m, "u", &state) >= 0) {
      static_cast<PluginDriver*>(self)->states.push_back(state);
    }
    return 0;
  }
  static int onAnswer(sd_bus_message*, void* self, sd_bus_error*) {
    ++static_cast<PluginDriver*>(self)->answers;
    return 0;
  }

  sd_bus* bus_ = nullptr;
};

bool hasTunDevice() {
  return rig::shell("ip -o link show | grep -q zentun") == 0;
}

TEST(NmPluginLifeTest, ADisconnectDuringConnectAbandonsTheStart) {
  if (auto why = rig::unavailable()) GTEST_SKIP() << *why;
  // Once the last activation's plug-in has gone, the name is free for the
  // one started here.
  for (int i = 0; i < 200 && rig::busOwnerPid(nm_vpn::kServiceType) > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_LT(rig::busOwnerPid(nm_vpn::kServiceType), 0);
  const auto started = static_cast<uint32_t>(nm_vpn::ServiceState::kStarted);
  const auto stopped = static_cast<uint32_t>(nm_vpn::ServiceState::kStopped);
  struct Case {
    const char* when;
    // What the Disconnect waits for after the Connect was sent.
    int waitFor;  // 0: nothing, 1: Connect's answer, 2: the tunnel up
  };
  for (const Case& c :
       {Case{"sent with the Connect", 0}, Case{"after Connect's answer", 1},
        Case{"once started", 2}}) {
    SCOPED_TRACE(c.when);
    rig::Child service({{ZEN_NM_VPN_SERVICE}, "root", nullptr, {}});
    for (int i = 0;
         i < 200 && rig::busOwnerPid(nm_vpn::kServiceType) != service.pid();
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(rig::busOwnerPid(nm_vpn::kServiceType), service.pid());
    PluginDriver nm;
    nm.send("Connect");
    if (c.waitFor == 1) {
      ASSERT_TRUE(nm.until([&] { return nm.answers == 1; }));
    }
    if (c.waitFor == 2) {
      ASSERT_TRUE(nm.until(
          [&] { return !nm.states.empty() && nm.states.back() == started; }));
      ASSERT_TRUE(hasTunDevice());
    }
    nm.send("Disconnect");
    EXPECT_TRUE(nm.until([&] { return nm.answers == 2; }));
    EXPECT_EQ(service.wait(), 0);
    nm.until([] { return false; }, 100);  // signals still in flight
    ASSERT_FALSE(nm.states.empty());
    EXPECT_EQ(nm.states.back(), stopped);
    EXPECT_FALSE(hasTunDevice());
    EXPECT_LT(rig::busOwnerPid(nm_vpn::kServiceType), 0);
  }
}

}  // namespace
}  // namespace zen
