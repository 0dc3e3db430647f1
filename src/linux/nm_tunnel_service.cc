#include "linux/nm_tunnel_service.h"

#include <NetworkManager.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "linux/hand_over.h"

namespace zen {
namespace {

// Long enough for NetworkManager to start the plug-in service and ask for
// the options; a host that quits does not wait longer.
constexpr std::chrono::milliseconds kHandOver{5000};

}  // namespace

std::unique_ptr<NmTunnelService> NmTunnelService::connect(
    const std::string& bundleIdentifier, MainQueue& mainQueue, Log& log,
    std::string* whyNot) {
  // A user's configuration is a private profile: other users neither see
  // nor use it, and the user needs no administrator to change it. Root's
  // is the system's. A user without a name could only have profiles of
  // the whole system: the embedded fallback keeps theirs instead.
  std::string user;
  if (geteuid() != 0) {
    const passwd* pw = getpwuid(geteuid());
    if (!pw || !pw->pw_name || !*pw->pw_name) {
      if (whyNot) {
        *whyNot = "no user name for uid " + std::to_string(geteuid()) +
                  ", so its VPN profiles could not be kept private";
      }
      return nullptr;
    }
    user = pw->pw_name;
  }
  GError* error = nullptr;
  // Synchronous once, at start: the back-end is chosen before the interface
  // asks anything of it.
  NMClient* client = nm_client_new(nullptr, &error);
  if (!client) {
    if (whyNot) *whyNot = error ? error->message : "no system bus";
    g_clear_error(&error);
    return nullptr;
  }
  if (!nm_client_get_nm_running(client)) {
    if (whyNot) *whyNot = "NetworkManager is not running on the system bus";
    g_object_unref(client);
    return nullptr;
  }
  std::unique_ptr<NmTunnelService> self(new NmTunnelService(client));
  self->agent_ = NmSecretAgent::start(bundleIdentifier);
  if (!self->agent_) {
    log.systemLog(
        "NetworkManager VPN: no secret agent could be registered; the tunnel "
        "cannot be started");
  }
  self->preferences_ = std::make_unique<NmTunnelPreferences>(
      client, bundleIdentifier, user, mainQueue);
  self->connections_ = std::make_unique<NmVpnConnections>(
      client, self->agent_.get(), log, mainQueue);
  return self;
}

// A start this host asked for needs the host until NetworkManager has its
// options, which it asks the host's agent for only after the start was
// answered; a stop, until NetworkManager has it. Neither is lost when the
// host goes right after: it goes once they are done, or after a while.
NmTunnelService::~NmTunnelService() {
  if (connections_) {
    handOver(nm_client_get_main_context(client_), kHandOver,
             [this] { return connections_->busy(); });
  }
  connections_.reset();
  preferences_.reset();
  agent_.reset();
  g_object_unref(client_);
}

}  // namespace zen
