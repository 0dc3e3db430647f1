// Real-process chaos for the extension back-end on the embedded fallback
// and for the helper back-end: seeded schedules through the VPN channel of
// a host with every real adapter, while the provider (the fallback's
// per-user provider process, or the helper daemon on a private bus) is
// stopped for a while or killed and the host restarts, beside twice as many
// CPU hogs as cores (ZEN_CPU_HOGS sets how many per core, 0 none).
//
// What each promises: the fallback's provider is the user's and outlives
// its host, so a host that restarts finds the tunnel as it was; one that
// dies leaves it down until the next "on". The helper keeps the tunnel it
// is told; the host brings a killed helper back and restarts the tunnel it
// should have, and its quit turns the tunnel off.
//
// ZEN_FALLBACK_CHAOS_SCHEDULES and ZEN_HELPER_CHAOS_SCHEDULES set how many
// run (default 100 each); ZEN_FALLBACK_CHAOS_SEED=N and
// ZEN_HELPER_CHAOS_SEED=N replay one.
#include "tests/chaos/tunnel_chaos.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "linux/dl_library_loader.h"
#include "linux/linux_bundle.h"
#include "linux/posix_file_manager.h"
#include "linux/tunnel_adapters.h"
#include "testing/fake_platform.h"
#include "tests/chaos/cpu_hogs.h"
#include "tests/chaos/provider_greeting.h"
#include "tests/integration/detached_processes.h"
#include "tests/integration/extension_bundle.h"
#include "tests/integration/helper_host.h"
#include "tests/integration/private_bus.h"
#include "tests/integration/test_main_context.h"
#include "vpn_channel/quit_handler.h"
#include "vpn_channel/vpn_plugin.h"

namespace zen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using chaos::Fault;
using chaos::FaultKind;
using chaos::Promise;

// A folder of the test's own, gone with it.
class Scratch {
 public:
  Scratch() {
    char pattern[] = "/tmp/zen-tunnel-chaos-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  // A provider ending inside it removes its socket meanwhile.
  ~Scratch() { testing::removeFolder(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A host on the embedded fallback, wired as the headless host wires it; its
// tunnel preferences outlive it under the sandbox root.
class FallbackHost {
 public:
  FallbackHost(testing::TestMainContext& main, const fs::path& bundle,
               const SystemRoot& root)
      : main_(main),
        bundle_(bundle.string()),
        files_(root),
        tunnel_(bundle_, root, main.queue()) {
    platform_.mainQueue = &main.queue();
    platform_.bundle = &bundle_;
    platform_.fileManager = &files_;
    platform_.log = &log_;
    platform_.libraryLoader = &libraries_;
    tunnel_.install(platform_);
    plugin_ = std::make_shared<VPNPlugin>(platform_);
    VPNPlugin::registerInstance(plugin_,
                                registry_.registrarForPlugin(kVPNChannelName));
  }
  ~FallbackHost() {
    plugin_.reset();
    // Work the plug-in posted still uses the ports; it runs before they go.
    main_.spinUntil([] { return false; }, 50);
  }

  engine::EngineMessenger& messenger() { return messenger_; }
  VPNPlugin& plugin() { return *plugin_; }

 private:
  testing::TestMainContext& main_;
  LinuxBundle bundle_;
  PosixFileManager files_;
  testing::RecordingLog log_;
  DlLibraryLoader libraries_;
  TunnelAdapters tunnel_;
  Platform platform_;
  engine::EngineMessenger messenger_{main_.queue()};
  engine::EnginePluginRegistry registry_{messenger_};
  std::shared_ptr<VPNPlugin> plugin_;
};

class FallbackUnderChaos final : public chaos::TunnelUnderChaos {
 public:
  FallbackUnderChaos()
      : bundle_(testing::extensionBundle(scratch_.path() / "bundle")),
        root_((scratch_.path() / "root").string()),
        providers_(TunnelAdapters::runtimePath(root_) + "/zentrio") {
    startHost();
  }
  // The user's providers outlive the host: they end with their folder, and
  // none may stay behind.
  ~FallbackUnderChaos() override {
    host_.reset();
    const std::set<pid_t> left = testing::providersServing(providers_);
    testing::removeFolder(scratch_.path());
    EXPECT_TRUE(main_.spinUntil(
        [&] { return std::all_of(left.begin(), left.end(), gone); }, 10000))
        << "a provider outlived its folder";
    for (pid_t pid : left) {
      if (!gone(pid)) kill(pid, SIGKILL);
    }
  }

  testing::TestMainContext& main() override { return main_; }
  engine::EngineMessenger& messenger() override { return host_->messenger(); }
  bool extension() const override { return true; }
  std::vector<Fault> faults() const override {
    return {{FaultKind::kStopProvider, Promise::kKeeps, 3},
            {FaultKind::kKillProvider, Promise::kUnsettles, 3},
            {FaultKind::kRestartHost, Promise::kKeeps, 2}};
  }
  engine::EncodableMap hive() const override {
    return {{"ip", "10.0.0.1"}, {"port", "443"}, {"hive", "eu"}};
  }
  // The one its socket names; else one on its way there.
  pid_t providerPid() override {
    const auto listening = listeners(0ms);
    if (!listening.empty()) return listening.front().pid;
    const std::set<pid_t> serving = testing::providersServing(providers_);
    return serving.empty() ? 0 : *serving.begin();
  }
  void restartHost() override {
    EXPECT_TRUE(runQuitHandler(host_->plugin()));
    host_.reset();
    startHost();
  }
  // Up: one provider, greeting "up" at its socket. Down: none listening
  // and no process serving the folder, or one that waits for a start no
  // host hands it (launched for a start stopped before it was found),
  // which must end by itself within its wait.
  std::optional<bool> systemTunnel(std::string* seen) override {
    const auto listening = listeners(2000ms);
    const std::set<pid_t> serving = testing::providersServing(providers_);
    *seen = std::to_string(listening.size()) + " listening (";
    for (const auto& at : listening) {
      *seen += " pid " + std::to_string(at.pid) + " status " +
               (at.status ? std::to_string(*at.status) : "none");
    }
    *seen += " ), " + std::to_string(serving.size()) + " provider processes";
    if (waitsTooLong(listening)) {
      *seen += ", one waiting for a start past its time";
      return std::nullopt;
    }
    if (listening.empty()) {
      if (serving.empty()) return false;
      return std::nullopt;
    }
    const chaos::ProviderGreeting& only = listening.front();
    if (listening.size() != 1 || serving != std::set<pid_t>{only.pid}) {
      return std::nullopt;
    }
    if (only.status == kUp) return true;
    if (only.status == kWaiting) return false;
    return std::nullopt;
  }

 private:
  static constexpr auto gone = testing::processGone;
  // What a provider's greeting says.
  static constexpr int kWaiting = 1;
  static constexpr int kUp = 3;

  void startHost() {
    host_ = std::make_unique<FallbackHost>(main_, bundle_, root_);
  }
  // Whether a provider has waited for its start longer than it may (30 s;
  // more under load).
  bool waitsTooLong(const std::vector<chaos::ProviderGreeting>& listening) {
    const auto now = std::chrono::steady_clock::now();
    for (const auto& at : listening) {
      if (at.status == kWaiting) waitingSince_.emplace(at.pid, now);
    }
    std::erase_if(waitingSince_, [&](const auto& entry) {
      const auto it =
          std::find_if(listening.begin(), listening.end(),
                       [&](const auto& at) { return at.pid == entry.first; });
      return gone(entry.first) ||
             (it != listening.end() && it->status && it->status != kWaiting);
    });
    return std::any_of(
        waitingSince_.begin(), waitingSince_.end(),
        [&](const auto& entry) { return now - entry.second > 35s; });
  }
  // The providers listening at a configuration's socket in the folder.
  std::vector<chaos::ProviderGreeting> listeners(
      std::chrono::milliseconds wait) {
    std::vector<chaos::ProviderGreeting> found;
    std::error_code error;
    fs::directory_iterator it(providers_, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
      const std::string name = it->path().filename();
      std::error_code unreadable;
      if (name.starts_with(".") || !it->is_socket(unreadable)) continue;
      if (auto at = chaos::providerAt(it->path().string(), wait)) {
        found.push_back(*at);
      }
    }
    return found;
  }

  Scratch scratch_;
  testing::TestMainContext main_;
  fs::path bundle_;
  SystemRoot root_;
  // The user's provider folder under the sandbox root.
  std::string providers_;
  // When each provider that waits for a start was first seen waiting.
  std::map<pid_t, std::chrono::steady_clock::time_point> waitingSince_;
  std::unique_ptr<FallbackHost> host_;
};

class HelperUnderChaos final : public chaos::TunnelUnderChaos {
 public:
  HelperUnderChaos()
      : root_((scratch_.path() / "root").string()), bus_("", {}, root_) {
    startHost();
  }
  ~HelperUnderChaos() override { stopHost(); }

  testing::TestMainContext& main() override { return main_; }
  engine::EngineMessenger& messenger() override { return host_->messenger(); }
  bool extension() const override { return false; }
  std::vector<Fault> faults() const override {
    return {{FaultKind::kStopProvider, Promise::kKeeps, 3},
            {FaultKind::kKillProvider, Promise::kKeeps, 3},
            {FaultKind::kRestartHost, Promise::kEnds, 2}};
  }
  engine::EncodableMap hive() const override {
    return {{"ip", "1.2.3.4"}, {"port", "443"}, {"hive", "eu"}};
  }
  pid_t providerPid() override {
    return std::max<pid_t>(0, bus_.ownerPid("com.zentrio.mac.helper"));
  }
  void restartHost() override {
    EXPECT_TRUE(runQuitHandler(host_->plugin()));
    stopHost();
    startHost();
  }
  // No helper on the bus carries no tunnel.
  std::optional<bool> systemTunnel(std::string* seen) override {
    const std::optional<bool> up = bus_.helperUp();
    *seen = !up   ? "no helper"
            : *up ? "the helper's tunnel on"
                  : "the helper's tunnel off";
    return up.value_or(false);
  }

 private:
  void startHost() {
    host_ = std::make_unique<testing::HelperHost>(main_.queue(), bus_.address(),
                                                  root_);
  }
  void stopHost() {
    host_->endPlugin();
    // Hops from the bus's thread land before the adapters go.
    main_.spinUntil([] { return false; }, 50);
    host_.reset();
  }

  Scratch scratch_;
  std::string root_;
  testing::PrivateBus bus_;
  testing::TestMainContext main_;
  std::unique_ptr<testing::HelperHost> host_;
};

// The load these schedules hold under, unless ZEN_CPU_HOGS says otherwise
// (hogs per core).
unsigned hogsPerCore() {
  const char* perCore = std::getenv("ZEN_CPU_HOGS");
  return perCore ? static_cast<unsigned>(std::atoi(perCore)) : 2;
}

TEST(TunnelChaosTest, TheFallbackAnswersOnceAndEndsAsAsked) {
  testing::CpuHogs hogs(hogsPerCore());
  FallbackUnderChaos target;
  chaos::runTunnelChaos(
      target,
      chaos::seedsFromEnvironment("ZEN_FALLBACK_CHAOS_SCHEDULES",
                                  "ZEN_FALLBACK_CHAOS_SEED", 100),
      "ZEN_FALLBACK_CHAOS_SEED");
}

TEST(TunnelChaosTest, TheHelperAnswersOnceAndEndsAsAsked) {
  testing::CpuHogs hogs(hogsPerCore());
  HelperUnderChaos target;
  chaos::runTunnelChaos(
      target,
      chaos::seedsFromEnvironment("ZEN_HELPER_CHAOS_SCHEDULES",
                                  "ZEN_HELPER_CHAOS_SEED", 100),
      "ZEN_HELPER_CHAOS_SEED");
}

}  // namespace
}  // namespace zen
