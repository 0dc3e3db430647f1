// NmTunnelPreferences: the tunnel preferences as NetworkManager's connection
// profiles of this application's VPN service type, saved by NetworkManager
// to its own store, so that every application and the system's network
// settings see them. Other profiles are read past and never changed. Main
// thread only: libnm serves the main context; completions are posted there.
#pragma once

#include <NetworkManager.h>

#include <string>

#include "base/sequence_checker.h"
#include "platform/main_queue.h"
#include "platform/tunnel_preferences.h"

namespace zen {

class NmTunnelPreferences final : public TunnelPreferences {
 public:
  // `user`: the user whose private profiles new ones are; empty: new
  // profiles are the whole system's (a host running as root).
  NmTunnelPreferences(NMClient* client, std::string bundleIdentifier,
                      std::string user, MainQueue& mainQueue);

  void loadAll(LoadCompletion completion) override;
  void save(const TunnelConfiguration& configuration,
            SaveCompletion completion) override;

 private:
  SequenceChecker sequence_;
  NMClient* const client_;
  const std::string bundleIdentifier_;
  const std::string user_;
  MainQueue& mainQueue_;
};

}  // namespace zen
