// SecretStore: the user's secrets, kept by the desktop's secret service
// (encrypted at rest, unlocked with the user's session), never anywhere in
// the clear. Main queue only; every operation completes on the main queue,
// never inside the call.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/once_callback.h"

namespace zen {

// Where a secret lives: the owner's service name, an optional group that
// shares it, and its key.
struct SecretAddress {
  std::string service;
  std::optional<std::string> group;
  std::string key;
};

struct SecretFailure {
  int code = 0;         // the service's own error code
  std::string message;  // what went wrong; never the secret
};

class SecretStore {
 public:
  using Done = OnceCallback<void(std::optional<SecretFailure>)>;
  // The secret, none when there is none; or why it could not be read.
  using Read = OnceCallback<void(std::optional<std::string> secret,
                                 std::optional<SecretFailure>)>;
  using ReadAll = OnceCallback<void(std::map<std::string, std::string>,
                                    std::optional<SecretFailure>)>;

  virtual ~SecretStore() = default;
  virtual void read(const SecretAddress& address, Read done) = 0;
  // Replaces the secret at `address`, or adds it.
  virtual void write(const SecretAddress& address, const std::string& secret,
                     Done done) = 0;
  // Removing a secret that is not there succeeds.
  virtual void remove(const SecretAddress& address, Done done) = 0;
  // Every secret of `service` by key: of `group` when one is named, of
  // every group otherwise.
  virtual void readAll(const std::string& service,
                       const std::optional<std::string>& group,
                       ReadAll done) = 0;
  virtual void removeAll(const std::string& service,
                         const std::optional<std::string>& group,
                         Done done) = 0;
};

}  // namespace zen
