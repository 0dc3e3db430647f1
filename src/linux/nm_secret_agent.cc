#include "linux/nm_secret_agent.h"

// libnm's error header lacks C linkage for C++ before NetworkManager.h
// includes it.
extern "C" {
#include <nm-errors.h>
}
#include <NetworkManager.h>
#include <nm-secret-agent-old.h>

#include "packet_tunnel/nm_vpn_names.h"

namespace {

struct ZenNmAgent {
  NMSecretAgentOld parent;
  zen::NmSecretAgent* owner;
};
struct ZenNmAgentClass {
  NMSecretAgentOldClass parent;
};

// NOLINTNEXTLINE: GLib's type boilerplate.
G_DEFINE_TYPE(ZenNmAgent, zen_nm_agent, NM_TYPE_SECRET_AGENT_OLD)

GVariant* vpnSecrets(const zen::NmSecretAgent::Secrets& secrets) {
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("a{ss}"));
  for (const auto& [name, value] : secrets) {
    g_variant_builder_add(&items, "{ss}", name.c_str(), value.c_str());
  }
  GVariantBuilder setting;
  g_variant_builder_init(&setting, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&setting, "{sv}", NM_SETTING_VPN_SECRETS,
                        g_variant_builder_end(&items));
  GVariantBuilder connection;
  g_variant_builder_init(&connection, G_VARIANT_TYPE("a{sa{sv}}"));
  g_variant_builder_add(&connection, "{sa{sv}}", NM_SETTING_VPN_SETTING_NAME,
                        &setting);
  return g_variant_ref_sink(g_variant_builder_end(&connection));
}

void getSecrets(NMSecretAgentOld* agent, NMConnection* connection, const char*,
                const char* settingName, const char**,
                NMSecretAgentGetSecretsFlags,
                NMSecretAgentOldGetSecretsFunc callback, gpointer userData) {
  auto* self = reinterpret_cast<ZenNmAgent*>(agent);
  const zen::NmSecretAgent::Secrets* secrets = nullptr;
  NMSettingVpn* vpn = nm_connection_get_setting_vpn(connection);
  const char* type = vpn ? nm_setting_vpn_get_service_type(vpn) : nullptr;
  const char* uuid = nm_connection_get_uuid(connection);
  // Only our own service's profiles, and only the vpn setting: an agent
  // never answers for another kind of connection.
  if (self->owner && type && uuid && settingName &&
      std::string_view(type) == zen::nm_vpn::kServiceType &&
      std::string_view(settingName) == NM_SETTING_VPN_SETTING_NAME) {
    secrets = self->owner->secretsFor(uuid);
  }
  if (!secrets) {
    GError* error = g_error_new_literal(NM_SECRET_AGENT_ERROR,
                                        NM_SECRET_AGENT_ERROR_NO_SECRETS,
                                        "No secrets for this connection");
    callback(agent, connection, nullptr, error, userData);
    g_error_free(error);
    return;
  }
  GVariant* answer = vpnSecrets(*secrets);
  callback(agent, connection, answer, nullptr, userData);
  g_variant_unref(answer);
}

void cancelGetSecrets(NMSecretAgentOld*, const char*, const char*) {}

// Secrets are never stored: saving and deleting have nothing to do.
void saveSecrets(NMSecretAgentOld* agent, NMConnection* connection, const char*,
                 NMSecretAgentOldSaveSecretsFunc callback, gpointer userData) {
  callback(agent, connection, nullptr, userData);
}

void deleteSecrets(NMSecretAgentOld* agent, NMConnection* connection,
                   const char*, NMSecretAgentOldDeleteSecretsFunc callback,
                   gpointer userData) {
  callback(agent, connection, nullptr, userData);
}

void zen_nm_agent_init(ZenNmAgent* self) { self->owner = nullptr; }

void zen_nm_agent_class_init(ZenNmAgentClass* klass) {
  auto* agent = NM_SECRET_AGENT_OLD_CLASS(klass);
  agent->get_secrets = getSecrets;
  agent->cancel_get_secrets = cancelGetSecrets;
  agent->save_secrets = saveSecrets;
  agent->delete_secrets = deleteSecrets;
}

}  // namespace

namespace zen {

std::unique_ptr<NmSecretAgent> NmSecretAgent::start(
    const std::string& identifier) {
  GError* error = nullptr;
  auto* agent = static_cast<NMSecretAgentOld*>(g_initable_new(
      zen_nm_agent_get_type(), nullptr, &error, NM_SECRET_AGENT_OLD_IDENTIFIER,
      identifier.c_str(), NM_SECRET_AGENT_OLD_AUTO_REGISTER, TRUE, nullptr));
  if (!agent) {
    g_clear_error(&error);
    return nullptr;
  }
  std::unique_ptr<NmSecretAgent> self(new NmSecretAgent());
  self->agent_ = G_OBJECT(agent);
  reinterpret_cast<ZenNmAgent*>(agent)->owner = self.get();
  return self;
}

NmSecretAgent::~NmSecretAgent() {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (!agent_) return;
  reinterpret_cast<ZenNmAgent*>(agent_)->owner = nullptr;
  nm_secret_agent_old_destroy(NM_SECRET_AGENT_OLD(agent_));
  g_object_unref(agent_);
}

void NmSecretAgent::hold(const std::string& uuid, Secrets secrets) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  held_[uuid] = std::move(secrets);
}

void NmSecretAgent::drop(const std::string& uuid) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  held_.erase(uuid);
}

const NmSecretAgent::Secrets* NmSecretAgent::secretsFor(
    const std::string& uuid) const {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  auto it = held_.find(uuid);
  return it == held_.end() ? nullptr : &it->second;
}

}  // namespace zen
