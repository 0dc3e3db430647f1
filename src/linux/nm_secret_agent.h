// NmSecretAgent: answers NetworkManager's requests for the secrets of this
// application's VPN profiles with the secret start options of the running
// activation, held in memory only. NetworkManager hands an agent's secrets
// only to the activation its own user started, and the plug-in gets them in
// its connect call; nothing is written anywhere. Main thread only: the agent
// is served on the main context.
#pragma once

#include <glib-object.h>

#include <map>
#include <memory>
#include <string>

#include "base/sequence_checker.h"

namespace zen {

class NmSecretAgent {
 public:
  using Secrets = std::map<std::string, std::string>;

  // Registers with NetworkManager under `identifier` (again whenever
  // NetworkManager restarts). None when the agent cannot be made.
  static std::unique_ptr<NmSecretAgent> start(const std::string& identifier);
  ~NmSecretAgent();
  NmSecretAgent(const NmSecretAgent&) = delete;
  NmSecretAgent& operator=(const NmSecretAgent&) = delete;

  // What to answer for the profile `uuid` from now on.
  void hold(const std::string& uuid, Secrets secrets);
  void drop(const std::string& uuid);
  // The held secrets of `uuid`, or none; the agent's answer.
  const Secrets* secretsFor(const std::string& uuid) const;

 private:
  NmSecretAgent() = default;

  SequenceChecker sequence_;
  // The libnm agent object (an NMSecretAgentOld).
  GObject* agent_ = nullptr;
  std::map<std::string, Secrets> held_;
};

}  // namespace zen
