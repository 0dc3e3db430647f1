#include "linux/libsecret_store.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <memory>
#include <utility>

namespace zen {
namespace {

const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      LibsecretStore::kSchemaName,
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"group", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &kSchema;
}

// One call in flight: its completion, and the attribute texts the call's
// table points into, kept until it is answered.
template <typename Callback>
struct Call {
  Callback done;
  std::string service;
  std::string group;
  std::string key;
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);

  Call(Callback callback, std::string service, std::optional<std::string> group,
       std::optional<std::string> key)
      : done(std::move(callback)),
        service(std::move(service)),
        group(group.value_or("")),
        key(key.value_or("")) {
    g_hash_table_insert(attributes, const_cast<char*>("service"),
                        this->service.data());
    if (group) {
      g_hash_table_insert(attributes, const_cast<char*>("group"),
                          this->group.data());
    }
    if (key) {
      g_hash_table_insert(attributes, const_cast<char*>("key"),
                          this->key.data());
    }
  }
  ~Call() { g_hash_table_unref(attributes); }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
};

// The failure a GError stands for, said so that a user knows what to do.
SecretFailure failureOf(GError* error) {
  SecretFailure failure{error->code, error->message};
  if (error->domain == G_DBUS_ERROR &&
      (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
       error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
    failure.message =
        "No Secret Service runs in this session (a keyring such as GNOME "
        "Keyring or KeePassXC keeps the secrets): " +
        failure.message;
  }
  g_error_free(error);
  return failure;
}

template <typename Callback>
Call<Callback>* take(gpointer data) {
  return static_cast<Call<Callback>*>(data);
}

}  // namespace

LibsecretStore::LibsecretStore() : cancellable_(g_cancellable_new()) {}

LibsecretStore::~LibsecretStore() {
  g_cancellable_cancel(G_CANCELLABLE(cancellable_));
  g_object_unref(cancellable_);
}

void LibsecretStore::read(const SecretAddress& address, Read done) {
  auto* call = new Call<Read>(std::move(done), address.service, address.group,
                              address.key);
  secret_password_lookupv(
      schema(), call->attributes, G_CANCELLABLE(cancellable_),
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call<Read>> call(take<Read>(data));
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_finish(result, &error);
        if (error) {
          std::move(call->done)(std::nullopt, failureOf(error));
          return;
        }
        std::optional<std::string> value;
        if (secret) value.emplace(secret);
        secret_password_free(secret);  // wipes it
        std::move(call->done)(std::move(value), std::nullopt);
      },
      call);
}

void LibsecretStore::write(const SecretAddress& address,
                           const std::string& secret, Done done) {
  auto* call = new Call<Done>(std::move(done), address.service, address.group,
                              address.key);
  // The label is what a keyring's window lists; the secret is not in it.
  const std::string label = address.service + ": " + address.key;
  secret_password_storev(
      schema(), call->attributes, SECRET_COLLECTION_DEFAULT, label.c_str(),
      secret.c_str(), G_CANCELLABLE(cancellable_),
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call<Done>> call(take<Done>(data));
        GError* error = nullptr;
        secret_password_store_finish(result, &error);
        std::move(call->done)(error ? std::optional(failureOf(error))
                                    : std::nullopt);
      },
      call);
}

void LibsecretStore::remove(const SecretAddress& address, Done done) {
  auto* call = new Call<Done>(std::move(done), address.service, address.group,
                              address.key);
  secret_password_clearv(
      schema(), call->attributes, G_CANCELLABLE(cancellable_),
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call<Done>> call(take<Done>(data));
        GError* error = nullptr;
        secret_password_clear_finish(result, &error);  // false: none there
        std::move(call->done)(error ? std::optional(failureOf(error))
                                    : std::nullopt);
      },
      call);
}

void LibsecretStore::readAll(const std::string& service,
                             const std::optional<std::string>& group,
                             ReadAll done) {
  auto* call = new Call<ReadAll>(std::move(done), service, group, std::nullopt);
  secret_service_search(
      nullptr, schema(), call->attributes,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                     SECRET_SEARCH_LOAD_SECRETS),
      G_CANCELLABLE(cancellable_),
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call<ReadAll>> call(take<ReadAll>(data));
        GError* error = nullptr;
        GList* items = secret_service_search_finish(nullptr, result, &error);
        if (error) {
          std::move(call->done)({}, failureOf(error));
          return;
        }
        std::map<std::string, std::string> secrets;
        for (GList* it = items; it; it = it->next) {
          auto* item = SECRET_ITEM(it->data);
          GHashTable* attributes = secret_item_get_attributes(item);
          const auto* key =
              static_cast<const char*>(g_hash_table_lookup(attributes, "key"));
          SecretValue* value = secret_item_get_secret(item);
          const gchar* text = value ? secret_value_get_text(value) : nullptr;
          if (key && text) secrets[key] = text;
          if (value) secret_value_unref(value);
          g_hash_table_unref(attributes);
        }
        g_list_free_full(items, g_object_unref);
        std::move(call->done)(std::move(secrets), std::nullopt);
      },
      call);
}

void LibsecretStore::removeAll(const std::string& service,
                               const std::optional<std::string>& group,
                               Done done) {
  auto* call = new Call<Done>(std::move(done), service, group, std::nullopt);
  secret_password_clearv(
      schema(), call->attributes, G_CANCELLABLE(cancellable_),
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call<Done>> call(take<Done>(data));
        GError* error = nullptr;
        secret_password_clear_finish(result, &error);
        std::move(call->done)(error ? std::optional(failureOf(error))
                                    : std::nullopt);
      },
      call);
}

}  // namespace zen
