// HelperAdapters: the Linux adapters of the helper link, wired for
// production or for the development sandbox. Built once by the process entry
// on the main thread; outlives every connection and proxy.
//
// In development builds (ZEN_DEV_SANDBOX) the sandbox is chosen by the
// environment of the process entry only:
//   ZENTRIO_ROOT                 the folder standing in for "/" (the system
//                                bus is then the one in
//                                DBUS_SYSTEM_BUS_ADDRESS)
//   ZENTRIO_HELPER_UID           the user the helper must run as (default 0)
//   ZENTRIO_SANDBOX_REFUSE_AUTH  refuse authorization at step 1 or 2
// Release builds read none of them. In production (no root given)
// authorization is polkit and the helper is installed through pkexec into
// "/", and only a helper run by root is talked to.
#pragma once

#include <memory>

#include "linux/helper_installer.h"
#include "linux/sdbus_connection.h"
#include "linux/system_root.h"
#include "platform/user_notifications.h"

namespace zen {

class GLibMainQueue;
struct Platform;

class HelperAdapters {
 public:
  // `mainQueue`: the main thread's queue, whose context serves the helper's
  // bus. `notifications`: the process's way of showing notices to the user.
  HelperAdapters(GLibMainQueue& mainQueue, const std::string& bundlePath,
                 std::unique_ptr<UserNotificationCenter> notifications);

  const SystemRoot& root() const { return root_; }
  // Fills the helper link's ports of `platform`.
  void install(Platform& platform);
  // Once the quit path has run: see HelperBlesser::endRunning().
  void endInstallations() { blesser_->endRunning(); }

 private:
  SystemRoot root_;
  std::unique_ptr<SdBusConnectionFactory> connections_;
  std::unique_ptr<AuthorizationService> authorization_;
  std::unique_ptr<HelperBlesser> blesser_;
  std::unique_ptr<UserNotificationCenter> notifications_;
};

}  // namespace zen
