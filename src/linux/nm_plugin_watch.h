// NmPluginWatch: whether NetworkManager can hand a new activation to a VPN
// plug-in service of its own. Our plug-in serves one activation at a time
// under one bus name, and NetworkManager hands an activation to whoever owns
// that name when it starts it: a start must wait until the activation going
// away is gone and the plug-in that served it has left the bus. Main thread
// only: the name is watched on NetworkManager's bus connection, served from
// the main context.
#pragma once

#include <NetworkManager.h>

#include <functional>
#include <string>

#include "base/sequence_checker.h"

namespace zen {

class NmPluginWatch {
 public:
  // Watches the plug-in service's name on `client`'s bus; `changed` runs
  // after each change of its owner, until stopWatching().
  NmPluginWatch(NMClient* client, std::function<void()> changed);
  ~NmPluginWatch();
  NmPluginWatch(const NmPluginWatch&) = delete;
  NmPluginWatch& operator=(const NmPluginWatch&) = delete;

  void stopWatching();
  // Whether an activation of the profile `uuid` would get a plug-in service
  // of its own now. An activation of another profile that holds the
  // plug-in is not waited for: NetworkManager refuses the start.
  bool freeFor(const std::string& uuid) const;

 private:
  static void onAppeared(GDBusConnection*, const char*, const char*,
                         gpointer self);
  static void onVanished(GDBusConnection*, const char*, gpointer self);

  SequenceChecker sequence_;
  NMClient* const client_;
  std::function<void()> changed_;
  unsigned watch_ = 0;
  // Taken until the bus says otherwise.
  bool owned_ = true;
};

}  // namespace zen
