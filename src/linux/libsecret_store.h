// LibsecretStore: secrets in the desktop's Secret Service (GNOME Keyring,
// KeePassXC, KWallet's bridge) through libsecret, in this application's own
// schema, one item per key. Without a Secret Service every call fails and
// says so; nothing falls back to a file. Main thread only; completions
// come from the main context.
#pragma once

#include "platform/secret_store.h"

namespace zen {

class LibsecretStore final : public SecretStore {
 public:
  // The schema's name, as the items carry it (xdg:schema): frozen, or the
  // user's stored secrets are lost.
  static constexpr char kSchemaName[] = "com.zentrio.app.SecureStorage";

  LibsecretStore();
  ~LibsecretStore() override;
  LibsecretStore(const LibsecretStore&) = delete;
  LibsecretStore& operator=(const LibsecretStore&) = delete;

  void read(const SecretAddress& address, Read done) override;
  void write(const SecretAddress& address, const std::string& secret,
             Done done) override;
  void remove(const SecretAddress& address, Done done) override;
  void readAll(const std::string& service,
               const std::optional<std::string>& group, ReadAll done) override;
  void removeAll(const std::string& service,
                 const std::optional<std::string>& group, Done done) override;

 private:
  // A GCancellable, cancelled when the store goes, so that no call
  // outlives it unanswered for long.
  void* cancellable_;
};

}  // namespace zen
