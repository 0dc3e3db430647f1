#include "linux/nm_vpn_connection.h"

#include <NetworkManager.h>

#include <chrono>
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
// How long a start waits for the plug-in service of the last activation to
// leave the bus; it ends at once after Disconnect, so only a wedged one
// takes this long.
constexpr std::chrono::milliseconds kPluginWait{10000};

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
                                 std::shared_ptr<const NmPluginWatch> plugin,
                                 MainQueue& mainQueue, Log& log,
                                 VpnStatusObservers::Sink sink)
    : client_(NM_CLIENT(g_object_ref(client))),
      agent_(agent),
      plugin_(std::move(plugin)),
      mainQueue_(mainQueue),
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

bool NmVpnConnection::busy() const {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  const bool agentNeeded =
      agent_ && agent_->secretsFor(configuration_.identifier);
  return requesting_ || stopping_ || waiting_ || startAfterStop_.pending() ||
         agentNeeded;
}

std::optional<PlatformError> NmVpnConnection::startVPNTunnel(
    const StartOptions& options) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (auto refusal = startRefusal(configuration_)) return refusal;
  if (startAfterStop_.deferWhileStopping(status_, options)) return std::nullopt;
  if (isUnderway(status_)) return std::nullopt;
  if (!nm_client_get_connection_by_uuid(client_,
                                        configuration_.identifier.c_str())) {
    return vpnError(kConfigurationStale,
                    "The VPN configuration is no longer among "
                    "NetworkManager's connections.");
  }
  if (!agent_) {
    return vpnError(kConnectionFailed,
                    "NetworkManager has no secret agent of this application.");
  }
  waiting_ = options;
  waitedEnough_ = false;
  setStatus(VPNStatus::kConnecting);
  // Should the plug-in never be free (wedged, or a stray one), the start is
  // tried all the same: NetworkManager then says what became of it.
  mainQueue_.postAfter(
      kPluginWait, [weak = weak_from_this(), number = ++waitNumber_] {
        auto self = weak.lock();
        if (!self || !self->waiting_ || self->waitNumber_ != number) return;
        self->waitedEnough_ = true;
        self->startWhenFree();
      });
  startWhenFree();
  return std::nullopt;
}

void NmVpnConnection::startWhenFree() {
  if (!waiting_ ||
      (!waitedEnough_ && !plugin_->freeFor(configuration_.identifier))) {
    return;
  }
  if (waitedEnough_) {
    log_.systemLog(
        "NetworkManager VPN: the plug-in is still taken; starting all the "
        "same");
  }
  StartOptions options = std::move(*waiting_);
  waiting_.reset();
  request(options);
}

void NmVpnConnection::request(const StartOptions& options) {
  NMRemoteConnection* remote = nm_client_get_connection_by_uuid(
      client_, configuration_.identifier.c_str());
  if (!remote || !agent_) {
    failed("starting", !remote ? "the profile is gone" : "no secret agent");
    return;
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
    return;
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
        } else if (self && self->stopping_) {
          // Stopped before anything was activated: nothing to undo.
          self->failed("starting", "stopped before the activation");
        } else if (self) {
          self->activate();
        }
        g_clear_error(&error);
      },
      new Weak(weak_from_this()));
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
          // A stop that came meanwhile is carried out from here.
          self->observe(active);
        }
        if (active) g_object_unref(active);
        g_clear_error(&error);
      },
      new Weak(weak_from_this()));
}

void NmVpnConnection::failed(const char* step, const char* why) {
  const bool asked = stopping_;
  if (!asked) {
    log_.systemLog(std::string("NetworkManager VPN: ") + step +
                   " failed: " + (why ? why : "unknown error"));
  }
  requesting_ = false;
  stopping_ = false;
  if (agent_) agent_->drop(configuration_.identifier);
  observe(activeConnectionOf(client_, configuration_.identifier));
}

void NmVpnConnection::stopVPNTunnel() {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  startAfterStop_.cancel();
  if (waiting_) {
    // Nothing was asked of NetworkManager yet.
    waiting_.reset();
    if (agent_) agent_->drop(configuration_.identifier);
  }
  NMActiveConnection* active =
      activeConnectionOf(client_, configuration_.identifier);
  if (!requesting_ && !active) {
    observe(nullptr);
    return;
  }
  stopping_ = true;
  observe(active);
}

void NmVpnConnection::stopListed(NMActiveConnection* active) {
  if (deactivating_) return;
  const NMActiveConnectionState state = nm_active_connection_get_state(active);
  if (state != NM_ACTIVE_CONNECTION_STATE_ACTIVATING &&
      state != NM_ACTIVE_CONNECTION_STATE_ACTIVATED) {
    return;  // going away already
  }
  if (NM_IS_VPN_CONNECTION(active)) {
    switch (nm_vpn_connection_get_vpn_state(NM_VPN_CONNECTION(active))) {
      case NM_VPN_CONNECTION_STATE_UNKNOWN:
      case NM_VPN_CONNECTION_STATE_PREPARE:
        // Still looking for its plug-in: deactivated now, it would come
        // back when the plug-in's name appears.
        return;
      default:
        break;
    }
  }
  deactivate(active);
}

void NmVpnConnection::deactivate(NMActiveConnection* active) {
  deactivating_ = true;
  nm_client_deactivate_connection_async(
      client_, active, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Weak> weak(static_cast<Weak*>(data));
        GError* error = nullptr;
        nm_client_deactivate_connection_finish(NM_CLIENT(source), result,
                                               &error);
        auto self = weak->lock();
        if (self) {
          self->deactivating_ = false;
          if (error) {
            // Refused or already gone: the state NetworkManager lists is
            // the truth, and a later stop may try again.
            self->log_.systemLog("NetworkManager VPN: deactivating failed: " +
                                 messageOf(error));
            self->stopping_ = false;
          }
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
  // Asked to stop, it stays stopping until NetworkManager lets go; the
  // deactivation goes once NetworkManager can carry it out, and again
  // should the activation come back.
  if (stopping_) {
    if (requesting_) {
      now = VPNStatus::kDisconnecting;
    } else if (now == VPNStatus::kDisconnected) {
      stopping_ = false;
    } else {
      now = VPNStatus::kDisconnecting;
      if (active) stopListed(active);
    }
  }
  if (now == VPNStatus::kDisconnected) {
    if (auto options = startAfterStop_.take()) {
      // Should it not start, it stays disconnected, as observers know.
      setStatus(now);
      (void)startVPNTunnel(*options);
      return;
    }
    if (requesting_ || waiting_) now = VPNStatus::kConnecting;
  } else if (now == VPNStatus::kConnected) {
    // Up after all: the starts have nothing to do.
    startAfterStop_.cancel();
    waiting_.reset();
  }
  // Up or down, the agent has answered what it will be asked: the options
  // are not kept longer than the activation needs them.
  if (agent_ && !requesting_ && !waiting_ &&
      (now == VPNStatus::kConnected || now == VPNStatus::kDisconnected)) {
    agent_->drop(configuration_.identifier);
  }
  setStatus(now);
  startWhenFree();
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
