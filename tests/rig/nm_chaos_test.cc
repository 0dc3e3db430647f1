// Real-process chaos for the extension back-end on NetworkManager, inside
// the rig: seeded schedules through the VPN channel of a host whose tunnel
// NetworkManager keeps, while the plug-in service is stopped for a while or
// killed, NetworkManager restarts (killed, or asked to stop) and the host
// restarts. A host's quit leaves the tunnel to NetworkManager; a plug-in
// that dies, or a NetworkManager that goes, ends it.
//
// ZEN_NM_CHAOS_SCHEDULES sets how many run (default 100);
// ZEN_NM_CHAOS_SEED=N replays one. Run under load (ZEN_CPU_HOGS).
#include <NetworkManager.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <filesystem>
#include <memory>
#include <string_view>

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
  explicit NmUnderChaos(const fs::path& bundle)
      : bundle_(bundle), nm_(nm_client_new(nullptr, nullptr)) {
    startHost();
  }
  ~NmUnderChaos() override {
    host_.reset();
    if (nm_) g_object_unref(nm_);
  }

  testing::TestMainContext& main() override { return main_; }
  engine::EngineMessenger& messenger() override { return host_->messenger(); }
  bool extension() const override { return true; }
  std::vector<Fault> faults() const override {
    return {{FaultKind::kStopProvider, Promise::kKeeps, 4},
            {FaultKind::kKillProvider, Promise::kUnsettles, 4},
            {FaultKind::kRestartService, Promise::kUnsettles, 1},
            {FaultKind::kRestartHost, Promise::kKeeps, 3}};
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
  // NetworkManager's listing as a client of its own sees it, the tun
  // devices and the plug-in processes.
  std::optional<bool> systemTunnel(std::string* seen) override {
    bool listed = false;
    bool activated = false;
    const GPtrArray* actives = nm_client_get_active_connections(nm_);
    for (guint i = 0; actives && i < actives->len; ++i) {
      auto* active = static_cast<NMActiveConnection*>(actives->pdata[i]);
      if (!NM_IS_VPN_CONNECTION(active)) continue;
      listed = true;
      activated |= nm_vpn_connection_get_vpn_state(NM_VPN_CONNECTION(active)) ==
                       NM_VPN_CONNECTION_STATE_ACTIVATED &&
                   nm_active_connection_get_state(active) ==
                       NM_ACTIVE_CONNECTION_STATE_ACTIVATED;
    }
    // The rig's network namespace's links (its /sys is the machine's).
    size_t tuns = 0;
    if (struct if_nameindex* links = if_nameindex()) {
      for (struct if_nameindex* link = links; link->if_index; ++link) {
        tuns += std::string_view(link->if_name).starts_with("zentun");
      }
      if_freenameindex(links);
    }
    const size_t plugins = chaos::processesOf(ZEN_NM_VPN_SERVICE).size();
    *seen = std::string(!listed     ? "no VPN listed"
                        : activated ? "a VPN activated"
                                    : "a VPN on its way") +
            ", " + std::to_string(tuns) + " tun devices, " +
            std::to_string(plugins) + " plug-in processes";
    if (activated && tuns == 1 && plugins == 1) return true;
    if (!listed && tuns == 0 && plugins == 0) return false;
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
  void startHost() { host_ = std::make_unique<rig::RigHost>(main_, bundle_); }

  testing::TestMainContext main_;
  fs::path bundle_;
  // The test's own client of NetworkManager, beside the host's.
  NMClient* nm_;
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
