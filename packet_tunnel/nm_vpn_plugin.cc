#include "packet_tunnel/nm_vpn_plugin.h"

#include <arpa/inet.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "packet_tunnel/bus_caller.h"
#include "packet_tunnel/nm_connection_reader.h"

namespace zen::nm_vpn {
namespace {

constexpr char kTunPattern[] = "zentun%d";
// The tunnel moves no packets; this only keeps NetworkManager from taking
// the interface's default (1500) for one.
constexpr uint32_t kMtu = 1400;
// The interface's own address, which nothing is ever sent to or from. It
// is fixed, as the provider is given none, and taken from 100.64.0.0/10
// (shared address space, RFC 6598): never routed on the internet and
// unlikely on a LAN. A /32 claims no subnet route.
constexpr uint32_t kInsideAddressHostOrder = 0x64600002;  // 100.96.0.2
constexpr uint32_t kInsidePrefix = 32;

// NetworkManager asks a service it started for its first secrets within
// moments of its name appearing; one that nothing asked for this long
// after was started for an activation that is gone.
constexpr uint64_t kIdleEndUsec = 20ULL * 1000 * 1000;

constexpr char kManagerName[] = "org.freedesktop.NetworkManager";

// Only NetworkManager drives the plug-in: a caller of the service's own
// user, root, as the bus policy already demands. Asked of the bus, never
// taken from the message.
bool fromOwnUser(sd_bus_message* m) { return senderEuid(m) == geteuid(); }

// The methods' handlers behind that check.
template <int (*Handler)(sd_bus_message*, void*, sd_bus_error*)>
int guarded(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  if (!fromOwnUser(m)) {
    return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_ACCESS_DENIED,
                                      "Only NetworkManager drives the VPN "
                                      "plug-in.");
  }
  return Handler(m, userdata, error);
}

// Open at the bus level for the check above to answer every caller alike:
// sd-bus's own privilege check may ask for CAP_SYS_ADMIN, which
// NetworkManager's unit does not grant.
constexpr uint64_t kOpen = SD_BUS_VTABLE_UNPRIVILEGED;

}  // namespace

const sd_bus_vtable NmVpnPlugin::kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD_WITH_NAMES("Connect", "a{sa{sv}}", SD_BUS_PARAM(connection),
                             "", "", &guarded<&NmVpnPlugin::onConnect>, kOpen),
    SD_BUS_METHOD_WITH_NAMES("ConnectInteractive", "a{sa{sv}}a{sv}",
                             SD_BUS_PARAM(connection) SD_BUS_PARAM(details), "",
                             "", &guarded<&NmVpnPlugin::onConnect>, kOpen),
    SD_BUS_METHOD_WITH_NAMES("NeedSecrets", "a{sa{sv}}", SD_BUS_PARAM(settings),
                             "s", SD_BUS_PARAM(setting_name),
                             &guarded<&NmVpnPlugin::onNeedSecrets>, kOpen),
    SD_BUS_METHOD("Disconnect", "", "", &guarded<&NmVpnPlugin::onDisconnect>,
                  kOpen),
    SD_BUS_METHOD_WITH_NAMES("SetConfig", "a{sv}", SD_BUS_PARAM(config), "", "",
                             &guarded<&NmVpnPlugin::onAcknowledge>, kOpen),
    SD_BUS_METHOD_WITH_NAMES("SetIp4Config", "a{sv}", SD_BUS_PARAM(config), "",
                             "", &guarded<&NmVpnPlugin::onAcknowledge>, kOpen),
    SD_BUS_METHOD_WITH_NAMES("SetIp6Config", "a{sv}", SD_BUS_PARAM(config), "",
                             "", &guarded<&NmVpnPlugin::onAcknowledge>, kOpen),
    SD_BUS_METHOD_WITH_NAMES("SetFailure", "s", SD_BUS_PARAM(reason), "", "",
                             &guarded<&NmVpnPlugin::onAcknowledge>, kOpen),
    SD_BUS_METHOD_WITH_NAMES("NewSecrets", "a{sa{sv}}",
                             SD_BUS_PARAM(connection), "", "",
                             &guarded<&NmVpnPlugin::onAcknowledge>, kOpen),
    SD_BUS_PROPERTY("State", "u", &NmVpnPlugin::getState, 0,
                    SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_SIGNAL_WITH_NAMES("StateChanged", "u", SD_BUS_PARAM(state), 0),
    SD_BUS_SIGNAL_WITH_NAMES("SecretsRequired", "sas",
                             SD_BUS_PARAM(message) SD_BUS_PARAM(secrets), 0),
    SD_BUS_SIGNAL_WITH_NAMES("Config", "a{sv}", SD_BUS_PARAM(config), 0),
    SD_BUS_SIGNAL_WITH_NAMES("Ip4Config", "a{sv}", SD_BUS_PARAM(ip4config), 0),
    SD_BUS_SIGNAL_WITH_NAMES("Ip6Config", "a{sv}", SD_BUS_PARAM(ip6config), 0),
    SD_BUS_SIGNAL_WITH_NAMES("LoginBanner", "s", SD_BUS_PARAM(banner), 0),
    SD_BUS_SIGNAL_WITH_NAMES("Failure", "u", SD_BUS_PARAM(reason), 0),
    SD_BUS_VTABLE_END,
};

NmVpnPlugin::NmVpnPlugin(sd_bus* bus, sd_event* event,
                         ProviderMessages& messages)
    : bus_(bus), event_(event), messages_(messages) {}

int NmVpnPlugin::start(const char* busName) {
  sd_bus_slot* slot = nullptr;
  int r = sd_bus_add_object_vtable(bus_, &slot, kPluginPath, kPluginInterface,
                                   kVtable, this);
  objectSlot_.reset(slot);
  busName_ = busName;
  if (r >= 0) r = followManager();
  if (r >= 0) r = sd_bus_request_name(bus_, busName, 0);
  if (r >= 0) armIdleEnd();
  return r;
}

// The NetworkManager that started the service drives it: should it leave
// the bus (killed, or restarted), nothing will ever disconnect the tunnel,
// so the service takes it down and ends. Heard before its owner is asked,
// so that no change falls between the two.
int NmVpnPlugin::followManager() {
  sd_bus_slot* slot = nullptr;
  int r = sd_bus_add_match(bus_, &slot,
                           "type='signal',sender='org.freedesktop.DBus',"
                           "path='/org/freedesktop/DBus',"
                           "interface='org.freedesktop.DBus',"
                           "member='NameOwnerChanged',"
                           "arg0='org.freedesktop.NetworkManager'",
                           &NmVpnPlugin::onManagerChanged, this);
  managerSlot_.reset(slot);
  if (r < 0) return r;
  sd_bus_creds* raw = nullptr;
  r = sd_bus_get_name_creds(bus_, kManagerName, SD_BUS_CREDS_UNIQUE_NAME, &raw);
  BusCredsPtr creds(raw);
  const char* unique = nullptr;
  if (r >= 0) r = sd_bus_creds_get_unique_name(creds.get(), &unique);
  if (r < 0) return r;
  manager_ = unique;
  return 0;
}

int NmVpnPlugin::onManagerChanged(sd_bus_message* m, void* userdata,
                                  sd_bus_error*) {
  auto* self = static_cast<NmVpnPlugin*>(userdata);
  const char* name = nullptr;
  const char* oldOwner = nullptr;
  const char* newOwner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0 ||
      self->manager_ == newOwner) {
    return 0;
  }
  std::fprintf(stderr,
               "zentrio-vpn-service: NetworkManager left the bus; the tunnel "
               "ends\n");
  sd_bus_release_name(self->bus_, self->busName_.c_str());
  self->shutdown();
  return 0;
}

void NmVpnPlugin::armIdleEnd() {
  sd_event_source* source = nullptr;
  if (sd_event_add_time_relative(event_, &source, CLOCK_MONOTONIC, kIdleEndUsec,
                                 0, &NmVpnPlugin::onIdle, this) >= 0) {
    idleSource_.reset(source);
  }
}

int NmVpnPlugin::onIdle(sd_event_source*, uint64_t, void* userdata) {
  auto* self = static_cast<NmVpnPlugin*>(userdata);
  if (self->active()) return 0;
  std::fprintf(stderr,
               "zentrio-vpn-service: no tunnel was asked for; the service "
               "ends\n");
  sd_bus_release_name(self->bus_, self->busName_.c_str());
  self->leave();
  return 0;
}

int NmVpnPlugin::onConnect(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<NmVpnPlugin*>(userdata);
  switch (self->state_) {
    case ServiceState::kStarting:
      return sd_bus_reply_method_errorf(m, kErrorStartingInProgress,
                                        "The tunnel is being started.");
    case ServiceState::kStarted:
      return sd_bus_reply_method_errorf(m, kErrorAlreadyStarted,
                                        "The tunnel runs already.");
    case ServiceState::kInit:
    case ServiceState::kStopped:
      break;
    default:
      return sd_bus_reply_method_errorf(m, kErrorWrongState,
                                        "The tunnel is being stopped.");
  }
  std::optional<VpnSetting> setting;
  std::vector<std::string> permissions;
  if (readVpnSetting(m, &setting, &permissions) < 0 || !setting) {
    return sd_bus_reply_method_errorf(m, kErrorBadArguments,
                                      "The connection has no vpn setting.");
  }
  // Whose activation this is, before anything of it can be asked.
  self->messages_.own(ownerOf(permissions));
  // The answer goes out first, as NetworkManager's own plug-ins send it;
  // the tunnel is started from the loop right after.
  sd_event_source* source = nullptr;
  int r =
      sd_event_add_defer(self->event_, &source, &NmVpnPlugin::onStartDue, self);
  if (r < 0) return r;
  self->startSource_.reset(source);
  self->idleSource_.reset();
  self->plan_ = planConnect(*setting);
  r = sd_bus_reply_method_return(m, "");
  self->setState(ServiceState::kStarting);
  return r;
}

int NmVpnPlugin::onNeedSecrets(sd_bus_message* m, void* userdata,
                               sd_bus_error*) {
  auto* self = static_cast<NmVpnPlugin*>(userdata);
  // Secrets are being gathered for a tunnel: the idle end waits.
  if (!self->active()) self->armIdleEnd();
  std::optional<VpnSetting> setting;
  if (readVpnSetting(m, &setting) < 0 || !setting) {
    return sd_bus_reply_method_errorf(m, kErrorBadArguments,
                                      "The connection has no vpn setting.");
  }
  return sd_bus_reply_method_return(m, "s",
                                    settingNeedingSecrets(*setting).c_str());
}

// NetworkManager disconnects once it is done with an activation, also one
// that failed, never started or is still starting: either way nothing is
// left for this process to do. A start on its way is abandoned and what it
// made is taken down, reported stopped, and the service ends.
int NmVpnPlugin::onDisconnect(sd_bus_message* m, void* userdata,
                              sd_bus_error*) {
  auto* self = static_cast<NmVpnPlugin*>(userdata);
  const bool wasActive = self->active();
  if (wasActive) self->stop();
  // The name goes before the answer: NetworkManager hands a new activation
  // to whoever owns it, and this one is ending.
  sd_bus_release_name(self->bus_, self->busName_.c_str());
  const int r = wasActive ? sd_bus_reply_method_return(m, "")
                          : sd_bus_reply_method_errorf(
                                m, kErrorAlreadyStopped,
                                "No tunnel was started or it stopped already.");
  self->leave();
  return r;
}

// NetworkManager's own configuration calls: the tunnel has nothing to do
// with them.
int NmVpnPlugin::onAcknowledge(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "");
}

int NmVpnPlugin::getState(sd_bus*, const char*, const char*, const char*,
                          sd_bus_message* reply, void* userdata,
                          sd_bus_error*) {
  const auto* self = static_cast<NmVpnPlugin*>(userdata);
  return sd_bus_message_append(reply, "u", static_cast<uint32_t>(self->state_));
}

int NmVpnPlugin::onStartDue(sd_event_source*, void* userdata) {
  static_cast<NmVpnPlugin*>(userdata)->startTunnel();
  return 0;
}

void NmVpnPlugin::startTunnel() {
  if (!plan_) return;
  const ConnectPlan plan = std::move(*plan_);
  plan_.reset();
  // NetworkManager refuses a configuration without a gateway.
  if (!plan.gateway) {
    std::fprintf(stderr,
                 "zentrio-vpn-service: the start option \"ip\" is not an "
                 "IPv4 address\n");
    fail(PluginFailure::kBadIpConfig);
    return;
  }
  const int r = tun_.open(kTunPattern);
  if (r < 0) {
    std::fprintf(stderr, "zentrio-vpn-service: tun interface: %s\n",
                 std::strerror(-r));
    fail(PluginFailure::kConnectFailed);
    return;
  }
  messages_.begin(plan.options);
  sd_bus_emit_signal(bus_, kPluginPath, kPluginInterface, "Config", "a{sv}", 5,
                     kConfigTunDevice, "s", tun_.name().c_str(), kConfigGateway,
                     "u", *plan.gateway, kConfigHasIp4, "b", 1, kConfigHasIp6,
                     "b", 0, kConfigMtu, "u", kMtu);
  // Never the default route: nothing would carry the machine's traffic.
  sd_bus_emit_signal(bus_, kPluginPath, kPluginInterface, "Ip4Config", "a{sv}",
                     3, kIp4Address, "u", htonl(kInsideAddressHostOrder),
                     kIp4Prefix, "u", kInsidePrefix, kIp4NeverDefault, "b", 1);
  setState(ServiceState::kStarted);
}

// Failure comes first: NetworkManager takes its reason when STOPPED
// follows.
void NmVpnPlugin::fail(PluginFailure reason) {
  sd_bus_emit_signal(bus_, kPluginPath, kPluginInterface, "Failure", "u",
                     static_cast<uint32_t>(reason));
  tun_.close();
  setState(ServiceState::kStopped);
  // NetworkManager disconnects a failed start; should it not, the service
  // ends by itself.
  armIdleEnd();
}

bool NmVpnPlugin::active() const {
  return state_ == ServiceState::kStarting || state_ == ServiceState::kStarted;
}

void NmVpnPlugin::stop() {
  setState(ServiceState::kStopping);
  startSource_.reset();
  plan_.reset();
  tun_.close();
  messages_.end();
  setState(ServiceState::kStopped);
}

void NmVpnPlugin::shutdown() {
  if (active()) stop();
  leave();
}

// What was sent goes out before the loop ends.
void NmVpnPlugin::leave() {
  sd_bus_flush(bus_);
  sd_event_exit(event_, 0);
}

void NmVpnPlugin::setState(ServiceState state) {
  if (state == state_) return;
  state_ = state;
  sd_bus_emit_signal(bus_, kPluginPath, kPluginInterface, "StateChanged", "u",
                     static_cast<uint32_t>(state));
  sd_bus_emit_properties_changed(bus_, kPluginPath, kPluginInterface, "State",
                                 nullptr);
}

}  // namespace zen::nm_vpn
