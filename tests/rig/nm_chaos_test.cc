// Real-process chaos for the extension back-end on NetworkManager, inside
// the rig: seeded schedules through the VPN channel of a host whose tunnel
// NetworkManager keeps, while the plug-in service is stopped for a while or
// killed, NetworkManager restarts (killed, or asked to stop) and the host
// restarts. A host's quit leaves the tunnel to NetworkManager; a plug-in
// that dies, or a NetworkManager that goes, ends it.
//
// ZEN_NM_CHAOS_SCHEDULES sets how many run (default 100);
// ZEN_NM_CHAOS_SEED=N replays one. Run under load (ZEN_CPU_HOGS).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "packet_tunnel/nm_vpn_names.h"
#include "tests/chaos/processes.h"
#include "tests/chaos/tunnel_chaos.h"
#include "tests/integration/extension_bundle.h"
#include "tests/rig/nm_rig_host.h"
#include "tests/rig/rig_support.h"
#include "vpn_channel/quit_handler.h"

namespace zen {
namespace {

namespace fs = std::filesystem;
using chaos::Fault;
using chaos::FaultKind;
using chaos::Promise;

std::string shellOutput(const std::string& command) {
  rig::shell(command + " > /run/zen-rig/chaos-out 2>&1");
  return rig::readFile("/run/zen-rig/chaos-out");
}

class NmUnderChaos final : public chaos::TunnelUnderChaos {
 public:
  explicit NmUnderChaos(const fs::path& bundle) : bundle_(bundle) {
    startHost();
  }

  testing::TestMainContext& main() override { return main_; }
  engine::EngineMessenger& messenger() override { return host_->messenger(); }
  bool extension() const override { return true; }
  std::vector<Fault> faults() const override {
    return {{FaultKind::kStopProvider, Promise::kKeeps, 3},
            {FaultKind::kKillProvider, Promise::kUnsettles, 3},
            {FaultKind::kRestartService, Promise::kUnsettles, 1},
            {FaultKind::kRestartHost, Promise::kKeeps, 2}};
  }
  engine::EncodableMap hive() const override {
    return {{"ip", rig::kGateway}, {"port", "443"}, {"hive", "eu"}};
  }
  pid_t providerPid() override {
    const pid_t owner = rig::busOwnerPid(nm_vpn::kServiceType);
    if (owner > 0) return owner;
    const auto all = chaos::processesOf(ZEN_NM_VPN_SERVICE);
    return all.empty() ? 0 : all.front();
  }
  void restartService(bool kill) override {
    EXPECT_TRUE(rig::restartNetworkManager(kill));
  }
  void restartHost() override {
    EXPECT_TRUE(runQuitHandler(host_->plugin()));
    host_.reset();
    startHost();
  }
  std::optional<bool> systemTunnel(std::string* seen) override {
    const std::string active =
        shellOutput("nmcli -t -f NAME,TYPE,STATE connection show --active");
    const bool listed = active.find(":vpn:") != std::string::npos;
    const bool activated = active.find(":vpn:activated") != std::string::npos;
    const bool tun = rig::shell("ip -o link show | grep -q zentun") == 0;
    const size_t plugins = chaos::processesOf(ZEN_NM_VPN_SERVICE).size();
    *seen = "lists [" + active + "], " + (tun ? "a" : "no") + " tun device, " +
            std::to_string(plugins) + " plug-in processes";
    if (activated && tun && plugins == 1) return true;
    if (!listed && !tun && plugins == 0) return false;
    return std::nullopt;
  }
  std::string diagnose() override {
    std::string said;
    for (const auto& line : host_->log().systemLines()) {
      said += "host: " + line + "\n";
    }
    return said + shellOutput(
                      "grep -E 'audit|vpn\\[|zentrio' "
                      "/run/zen-rig/nm/NetworkManager.log | tail -n 40");
  }

 private:
  void startHost() {
    host_ = std::make_unique<rig::RigHost>(main_, bundle_);
    host_->call("access");
  }

  testing::TestMainContext main_;
  fs::path bundle_;
  std::unique_ptr<rig::RigHost> host_;
};

TEST(NmChaosTest, EveryCallIsAnsweredOnceAndTheTunnelEndsAsAsked) {
  if (auto why = rig::unavailable()) GTEST_SKIP() << *why;
  char pattern[] = "/tmp/zen-nm-chaos-XXXXXX";
  const fs::path scratch = mkdtemp(pattern);
  {
    NmUnderChaos target(testing::extensionBundle(scratch / "bundle"));
    chaos::runTunnelChaos(target,
                          chaos::seedsFromEnvironment("ZEN_NM_CHAOS_SCHEDULES",
                                                      "ZEN_NM_CHAOS_SEED", 100),
                          "ZEN_NM_CHAOS_SEED");
  }
  fs::remove_all(scratch);
}

}  // namespace
}  // namespace zen
