#include "linux/nm_vpn_connection.h"

#include <NetworkManager.h>

#include <string>
#include <utility>

#include "linux/nm_profile.h"
#include "linux/nm_secret_agent.h"
#include "linux/vpn_start_checks.h"
#include "packet_tunnel/nm_vpn_names.h"

namespace zen {
namespace {

// A provider message may wait for a STUN exchange with its retransmissions;
// past this the plug-in is taken to be wedged and the answer is none.
constexpr int kMessageTimeoutMs = 60000;

VPNStatus statusOf(NMActiveConnection* active) {
  if (!active) return VPNStatus::kDisconnected;
  switch (nm_active_connection_get_state(active)) {
    case NM_ACTIVE_CONNECTION_STATE_DEACTIVATING:
      return VPNStatus::kDisconnecting;
    case NM_ACTIVE_CONNECTION_STATE_DEACTIVATED:
      return VPNStatus::kDisconnected;
    default:
      break;
  }
  if (!NM_IS_VPN_CONNECTION(active)) return VPNStatus::kConnecting;
  switch (nm_vpn_connection_get_vpn_state(NM_VPN_CONNECTION(active))) {
    case NM_VPN_CONNECTION_STATE_ACTIVATED:
      return VPNStatus::kConnected;
    case NM_VPN_CONNECTION_STATE_FAILED:
    case NM_VPN_CONNECTION_STATE_DISCONNECTED:
      return VPNStatus::kDisconnected;
    default:  // unknown, prepare, need-auth, connect, ip-config-get
      return VPNStatus::kConnecting;
  }
}

// The weak reference an asynchronous libnm call carries back.
using Weak = std::weak_ptr<NmVpnConnection>;

std::string messageOf(GError* error) {
  return error && error->message ? error->message : "unknown error";
}

// One that is going away may still be listed beside its successor: the
// successor is the one to follow.
int liveness(NMActiveConnection* active) {
  switch (nm_active_connection_get_state(active)) {
    case NM_ACTIVE_CONNECTION_STATE_ACTIVATING:
    case NM_ACTIVE_CONNECTION_STATE_ACTIVATED:
      return 2;
    case NM_ACTIVE_CONNECTION_STATE_DEACTIVATING:
      return 1;
    default:
      return 0;
  }
}

}  // namespace

NMActiveConnection* activeConnectionOf(NMClient* client,
                                       const std::string& uuid) {
  NMActiveConnection* found = nullptr;
  const GPtrArray* actives = nm_client_get_active_connections(client);
  for (guint i = 0; actives && i < actives->len; ++i) {
    auto* active = static_cast<NMActiveConnection*>(actives->pdata[i]);
    const char* activeUuid = nm_active_connection_get_uuid(active);
    if (!activeUuid || uuid != activeUuid) continue;
    if (!found || liveness(active) > liveness(found)) found = active;
  }
  return found;
}

NmVpnConnection::NmVpnConnection(NMClient* client, NmSecretAgent* agent,
                                 Log& log, VpnStatusObservers::Sink sink)
    : client_(NM_CLIENT(g_object_ref(client))),
      agent_(agent),
      log_(log),
      sink_(std::move(sink)) {}

NmVpnConnection::~NmVpnConnection() { g_object_unref(client_); }

void NmVpnConnection::setManager(TunnelConfiguration configuration) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  configuration_ = std::move(configuration);
}

void NmVpnConnection::setStatus(VPNStatus status) {
  if (std::exchange(status_, status) != status) sink_(shared_from_this());
}

std::optional<PlatformError> NmVpnConnection::startVPNTunnel(
    const StartOptions& options) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (auto refusal = startRefusal(configuration_)) return refusal;
  if (startAfterStop_.deferWhileStopping(status_, options)) return std::nullopt;
  if (isUnderway(status_)) return std::nullopt;
  NMRemoteConnection* remote = nm_client_get_connection_by_uuid(
      client_, configuration_.identifier.c_str());
  if (!remote) {
    return vpnError(kConfigurationStale,
                    "The VPN configuration is no longer among "
                    "NetworkManager's connections.");
  }
  if (!agent_) {
    return vpnError(kConnectionFailed,
                    "NetworkManager has no secret agent of this application.");
  }
  // Every option goes as a secret of this activation, through the agent
  // only: nothing of the session is written into the profile.
  agent_->hold(configuration_.identifier, options);
  requesting_ = true;
  stopping_ = false;
  setStatus(VPNStatus::kConnecting);
  NMConnection* marked = nm_simple_connection_new_clone(NM_CONNECTION(remote));
  if (!nm_profile::markAgentSecrets(marked, options)) {
    g_object_unref(marked);
    activate();
    return std::nullopt;
  }
  // An option the profile does not yet mark as the agent's: marked once,
  // so that NetworkManager never writes it into the profile's file.
  GVariant* settings =
      nm_connection_to_dbus(marked, NM_CONNECTION_SERIALIZE_ALL);
  g_object_unref(marked);
  nm_remote_connection_update2(
      remote, settings, NM_SETTINGS_UPDATE2_FLAG_TO_DISK, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Weak> weak(static_cast<Weak*>(data));
        GError* error = nullptr;
        GVariant* out = nm_remote_connection_update2_finish(
            NM_REMOTE_CONNECTION(source), result, &error);
        if (out) g_variant_unref(out);
        auto self = weak->lock();
        if (self && error) {
          self->failed("marking the options as secrets", error->message);
        } else if (self) {
          self->activate();
        }
        g_clear_error(&error);
      },
      new Weak(weak_from_this()));
  return std::nullopt;
}

void NmVpnConnection::activate() {
  NMRemoteConnection* remote = nm_client_get_connection_by_uuid(
      client_, configuration_.identifier.c_str());
  if (!remote) {
    failed("activating", "the profile is gone");
    return;
  }
  nm_client_activate_connection_async(
      client_, NM_CONNECTION(remote), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Weak> weak(static_cast<Weak*>(data));
        GError* error = nullptr;
        NMActiveConnection* active = nm_client_activate_connection_finish(
            NM_CLIENT(source), result, &error);
        auto self = weak->lock();
        if (self && error) {
          self->failed("activating", error->message);
        } else if (self) {
          self->requesting_ = false;
          // A stop that came while NetworkManager was being asked.
          if (self->stopping_) self->deactivate(active);
          self->observe(active);
        }
        if (active) g_object_unref(active);
        g_clear_error(&error);
      },
      new Weak(weak_from_this()));
}

void NmVpnConnection::failed(const char* step, const char* why) {
  log_.systemLog(std::string("NetworkManager VPN: ") + step +
                 " failed: " + (why ? why : "unknown error"));
  requesting_ = false;
  stopping_ = false;
  if (agent_) agent_->drop(configuration_.identifier);
  setStatus(VPNStatus::kDisconnected);
  startAfterStop();
}

void NmVpnConnection::startAfterStop() {
  if (auto options = startAfterStop_.take()) {
    // Should it not start, it stays disconnected, as observers know.
    (void)startVPNTunnel(*options);
  }
}

void NmVpnConnection::stopVPNTunnel() {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  startAfterStop_.cancel();
  if (requesting_) {
    // Carried out once NetworkManager has listed the activation.
    stopping_ = true;
    setStatus(VPNStatus::kDisconnecting);
    return;
  }
  NMActiveConnection* active =
      activeConnectionOf(client_, configuration_.identifier);
  if (!active || stopping_) return;
  deactivate(active);
}

void NmVpnConnection::deactivate(NMActiveConnection* active) {
  stopping_ = true;
  setStatus(VPNStatus::kDisconnecting);
  nm_client_deactivate_connection_async(
      client_, active, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Weak> weak(static_cast<Weak*>(data));
        GError* error = nullptr;
        nm_client_deactivate_connection_finish(NM_CLIENT(source), result,
                                               &error);
        if (auto self = weak->lock(); self && error) {
          // Refused or already gone: the state NetworkManager lists is the
          // truth, and a later stop may try again.
          self->log_.systemLog("NetworkManager VPN: deactivating failed: " +
                               messageOf(error));
          self->stopping_ = false;
          self->observe(activeConnectionOf(self->client_,
                                           self->configuration_.identifier));
        }
        g_clear_error(&error);
      },
      new Weak(weak_from_this()));
}

void NmVpnConnection::observe(NMActiveConnection* active) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  VPNStatus now = statusOf(active);
  if (now == VPNStatus::kDisconnected && requesting_) {
    now = VPNStatus::kConnecting;
  }
  // Asked to stop, it stays stopping until NetworkManager lets go.
  if (stopping_) {
    if (now == VPNStatus::kDisconnected) {
      stopping_ = false;
    } else {
      now = VPNStatus::kDisconnecting;
    }
  }
  // Up or down, the agent has answered what it will be asked: the options
  // are not kept longer than the activation needs them.
  if (agent_ && !requesting_ &&
      (now == VPNStatus::kConnected || now == VPNStatus::kDisconnected)) {
    agent_->drop(configuration_.identifier);
  }
  setStatus(now);
  if (now == VPNStatus::kDisconnected) {
    startAfterStop();
  } else if (now == VPNStatus::kConnected) {
    startAfterStop_.cancel();  // up after all: the start has nothing to do
  }
}

std::optional<PlatformError> NmVpnConnection::sendProviderMessage(
    std::vector<uint8_t> message,
    OnceCallback<void(ProviderResponse)> responseHandler) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (status_ != VPNStatus::kConnected && status_ != VPNStatus::kConnecting &&
      status_ != VPNStatus::kReasserting) {
    return vpnError(kConnectionFailed, "The tunnel provider is not running.");
  }
  GVariant* bytes = g_variant_new_fixed_array(
      G_VARIANT_TYPE_BYTE, message.data(), message.size(), sizeof(uint8_t));
  using Handler = OnceCallback<void(ProviderResponse)>;
  g_dbus_connection_call(
      nm_client_get_dbus_connection(client_), nm_vpn::kServiceType,
      nm_vpn::kMessagesPath, nm_vpn::kMessagesInterface, nm_vpn::kSendMessage,
      g_variant_new_tuple(&bytes, 1), G_VARIANT_TYPE("(bay)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kMessageTimeoutMs, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Answered whatever became of the connection: every message gets
        // its one answer.
        std::unique_ptr<Handler> handler(static_cast<Handler*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(
            G_DBUS_CONNECTION(source), result, &error);
        ProviderResponse response;
        if (reply) {
          gboolean answered = FALSE;
          GVariant* answer = nullptr;
          g_variant_get(reply, "(b@ay)", &answered, &answer);
          if (answered) {
            gsize size = 0;
            const auto* raw = static_cast<const uint8_t*>(
                g_variant_get_fixed_array(answer, &size, sizeof(uint8_t)));
            response.emplace(raw, raw + size);
          }
          g_variant_unref(answer);
          g_variant_unref(reply);
        }
        g_clear_error(&error);
        std::move (*handler)(std::move(response));
      },
      new Handler(std::move(responseHandler)));
  return std::nullopt;
}

}  // namespace zen
