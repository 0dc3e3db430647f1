// One run of a user's host on the embedded fallback, started as that user
// by fallback_rig_test: it reads commands, one a line, and prints what it
// saw. "start" saves the configuration when there is none and turns the
// tunnel on ("connected PID HOW", HOW as the provider was started), "status"
// looks for it ("connected PID" or "disconnected"), "stop" turns it off
// ("disconnected"). The end of its input is the host quitting. The bundle's
// folder comes in ZEN_RIG_BUNDLE; the runtime and state folders are the
// user's own (XDG_RUNTIME_DIR, XDG_STATE_HOME).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "linux/linux_bundle.h"
#include "linux/provider_connection.h"
#include "linux/tunnel_adapters.h"
#include "platform/platform.h"
#include "tests/integration/test_main_context.h"

namespace zen {
namespace {

class UserHost {
 public:
  explicit UserHost(const std::string& bundle)
      : bundle_(bundle), adapters_(bundle_, SystemRoot("/"), main_.queue()) {
    adapters_.install(platform_);
  }

  std::string start() {
    auto connection = connectionFor(true);
    if (!connection) return "no configuration";
    if (auto error = connection->startVPNTunnel(
            {{"ip", "10.0.0.1"}, {"token", "t-fallback-rig"}})) {
      return "failed " + error->localizedDescription;
    }
    if (!main_.spinUntil(
            [&] { return connection->status() == VPNStatus::kConnected; })) {
      return "failed to come up";
    }
    return "connected " + pidOf(*connection) + " " +
           adapters_.supervisor()->lastLaunch();
  }

  std::string status() {
    auto connection = connectionFor(false);
    // Nothing listens at its socket: no provider to wait for.
    if (!connection || pidOf(*connection) == "0") return "disconnected";
    main_.spinUntil(
        [&] { return connection->status() == VPNStatus::kConnected; }, 3000);
    if (connection->status() != VPNStatus::kConnected) return "disconnected";
    return "connected " + pidOf(*connection);
  }

  std::string stop() {
    auto connection = connectionFor(false);
    if (!connection) return "disconnected";
    main_.spinUntil(
        [&] { return connection->status() == VPNStatus::kConnected; }, 3000);
    connection->stopVPNTunnel();
    main_.spinUntil(
        [&] { return connection->status() == VPNStatus::kDisconnected; });
    return connection->status() == VPNStatus::kDisconnected ? "disconnected"
                                                            : "still up";
  }

 private:
  static std::string pidOf(VPNConnection& connection) {
    return std::to_string(
        static_cast<ProviderConnection&>(connection).providerPid());
  }

  std::shared_ptr<VPNConnection> connectionFor(bool create) {
    std::optional<TunnelConfiguration> found;
    bool loaded = false;
    platform_.tunnelPreferences->loadAll(
        [&](std::vector<TunnelConfiguration> all, auto) {
          if (!all.empty()) found = all.front();
          loaded = true;
        });
    main_.spinUntil([&] { return loaded; });
    if (!found && create) {
      bool saved = false;
      platform_.tunnelPreferences->save(
          {.identifier = "",
           .enabled = true,
           .localizedDescription = "Zentrio",
           .protocolConfiguration =
               TunnelProtocolConfiguration{"Zentrio", false}},
          [&](TunnelConfiguration c, std::optional<PlatformError> error) {
            if (!error) found = std::move(c);
            saved = true;
          });
      main_.spinUntil([&] { return saved; });
    }
    if (!found) return nullptr;
    return platform_.vpnConnections->connectionFor(*found);
  }

  testing::TestMainContext main_;
  LinuxBundle bundle_;
  TunnelAdapters adapters_;
  Platform platform_;
};

}  // namespace
}  // namespace zen

int main() {
  const char* bundle = std::getenv("ZEN_RIG_BUNDLE");
  if (!bundle) return 2;
  zen::UserHost host(bundle);
  for (std::string line; std::getline(std::cin, line);) {
    const std::string said = line == "start"    ? host.start()
                             : line == "status" ? host.status()
                             : line == "stop"   ? host.stop()
                                                : "unknown command";
    std::cout << said << std::endl;
  }
  return 0;
}
