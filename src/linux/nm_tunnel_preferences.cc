#include "linux/nm_tunnel_preferences.h"

#include <chrono>
#include <memory>
#include <utility>

#include "linux/nm_profile.h"

namespace zen {
namespace {

PlatformError storeError(const std::string& why) {
  return {kVPNErrorDomain,
          kConfigurationReadWriteFailed,
          "NetworkManager could not save the VPN configuration: " + why,
          {}};
}

// NetworkManager confirms an update before libnm has fetched the profile
// again, and until it has, a load returns the old values. So a save
// completes once the cached profile shows what was saved, or after this
// bound.
constexpr auto kCacheBound = std::chrono::seconds(5);

// One save on its way; completes exactly once.
struct Saving {
  TunnelConfiguration configuration;
  TunnelPreferences::SaveCompletion completion;
  MainQueue* mainQueue;
  NMRemoteConnection* remote = nullptr;  // referenced while awaited
  gulong handler = 0;
  SharedGuard done = makeGuard();  // set on completion: the bound then goes

  ~Saving() {
    if (remote) {
      if (handler) g_signal_handler_disconnect(remote, handler);
      g_object_unref(remote);
    }
  }

  void finish(std::optional<PlatformError> error) {
    if (!completion) return;
    done->trySet();
    std::move(completion)(configuration, std::move(error));
  }

  bool cached() const {
    return nm_profile::toConfiguration(NM_CONNECTION(remote)) == configuration;
  }

  // Owned by itself from here: by the signal handler and the bound, the
  // first of which completes and lets go.
  static void awaitCache(std::unique_ptr<Saving> saving,
                         NMRemoteConnection* remote) {
    saving->remote = NM_REMOTE_CONNECTION(g_object_ref(remote));
    if (saving->cached()) {
      saving->finish(std::nullopt);
      return;
    }
    auto shared = std::shared_ptr<Saving>(std::move(saving));
    auto* held = new std::weak_ptr<Saving>(shared);
    shared->handler = g_signal_connect_data(
        shared->remote, NM_CONNECTION_CHANGED,
        G_CALLBACK(+[](NMConnection*, gpointer data) {
          auto self = static_cast<std::weak_ptr<Saving>*>(data)->lock();
          if (self && self->cached()) self->finish(std::nullopt);
        }),
        held,
        +[](gpointer data, GClosure*) {
          delete static_cast<std::weak_ptr<Saving>*>(data);
        },
        G_CONNECT_DEFAULT);
    // The bound keeps the save alive until it completes; the queue then
    // drops the bound, without waking for it, and the handler with it.
    shared->mainQueue->postDeadline(kCacheBound, shared->done,
                                    [shared] { shared->finish(std::nullopt); });
  }
};

}  // namespace

NmTunnelPreferences::NmTunnelPreferences(NMClient* client,
                                         std::string bundleIdentifier,
                                         std::string user, MainQueue& mainQueue)
    : client_(client),
      bundleIdentifier_(std::move(bundleIdentifier)),
      user_(std::move(user)),
      mainQueue_(mainQueue) {}

void NmTunnelPreferences::loadAll(LoadCompletion completion) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (!nm_client_get_nm_running(client_)) {
    // Its profiles are not known while it is away (restarting): an empty
    // list would have "access" and "start" make a second one.
    mainQueue_.post([completion = std::move(completion)]() mutable {
      std::move(completion)({}, PlatformError{kVPNErrorDomain,
                                              kConfigurationReadWriteFailed,
                                              "NetworkManager is not running.",
                                              {}});
    });
    return;
  }
  std::vector<TunnelConfiguration> ours;
  const GPtrArray* all = nm_client_get_connections(client_);
  for (guint i = 0; all && i < all->len; ++i) {
    auto* profile = static_cast<NMConnection*>(all->pdata[i]);
    if (nm_profile::isOurs(profile, bundleIdentifier_)) {
      ours.push_back(nm_profile::toConfiguration(profile));
    }
  }
  mainQueue_.post(
      [completion = std::move(completion), ours = std::move(ours)]() mutable {
        std::move(completion)(std::move(ours), std::nullopt);
      });
}

void NmTunnelPreferences::save(const TunnelConfiguration& configuration,
                               SaveCompletion completion) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  std::unique_ptr<Saving> saving(
      new Saving{configuration, std::move(completion), &mainQueue_});
  NMRemoteConnection* existing =
      configuration.identifier.empty()
          ? nullptr
          : nm_client_get_connection_by_uuid(client_,
                                             configuration.identifier.c_str());
  if (existing &&
      !nm_profile::isOurs(NM_CONNECTION(existing), bundleIdentifier_)) {
    // Another application's profile, or not ours at all: never touched.
    mainQueue_.post([saving = std::move(saving)]() mutable {
      saving->finish(storeError("the profile belongs to another application"));
    });
    return;
  }
  if (!existing) {
    NMConnection* profile =
        nm_profile::newProfile(configuration, bundleIdentifier_, user_);
    GVariant* settings =
        nm_connection_to_dbus(profile, NM_CONNECTION_SERIALIZE_ALL);
    g_object_unref(profile);
    nm_client_add_connection2(
        client_, settings, NM_SETTINGS_ADD_CONNECTION2_FLAG_TO_DISK, nullptr,
        TRUE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Saving> saving(static_cast<Saving*>(data));
          GError* error = nullptr;
          NMRemoteConnection* saved = nm_client_add_connection2_finish(
              NM_CLIENT(source), result, nullptr, &error);
          if (saved) {
            saving->configuration.identifier =
                nm_connection_get_uuid(NM_CONNECTION(saved));
            saving->finish(std::nullopt);
            g_object_unref(saved);
          } else {
            saving->finish(storeError(error ? error->message : "no profile"));
          }
          g_clear_error(&error);
        },
        saving.release());
    return;
  }
  NMConnection* copy = nm_simple_connection_new_clone(NM_CONNECTION(existing));
  nm_profile::update(copy, configuration, bundleIdentifier_);
  GVariant* settings = nm_connection_to_dbus(copy, NM_CONNECTION_SERIALIZE_ALL);
  g_object_unref(copy);
  nm_remote_connection_update2(
      existing, settings, NM_SETTINGS_UPDATE2_FLAG_TO_DISK, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Saving> saving(static_cast<Saving*>(data));
        GError* error = nullptr;
        GVariant* out = nm_remote_connection_update2_finish(
            NM_REMOTE_CONNECTION(source), result, &error);
        if (out) g_variant_unref(out);
        if (error) {
          saving->finish(storeError(error->message));
          g_error_free(error);
          return;
        }
        Saving::awaitCache(std::move(saving), NM_REMOTE_CONNECTION(source));
      },
      saving.release());
}

}  // namespace zen
