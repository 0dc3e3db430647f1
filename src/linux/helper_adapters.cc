/*
 * Chooses one set of helper-link adapters at construction and lends it to a Platform. A
 * development build given a root other than "/" gets the sandbox set and returns early; otherwise
 * the polkit set is built. install() hands out raw pointers, so this object must outlive their
 * use.
 */
#include "linux/helper_adapters.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "helper_link/helper_protocol.h"
#include "platform/platform.h"

namespace zen {
#ifdef ZEN_DEV_SANDBOX
namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace
#endif

HelperAdapters::HelperAdapters(
    GLibMainQueue& mainQueue, const std::string& bundlePath,
    std::unique_ptr<UserNotificationCenter> notifications)
    : notifications_(std::move(notifications)) {
  const std::string helperProgram =
      bundlePath + "/libexec/" + kHelperServiceName;
#ifdef ZEN_DEV_SANDBOX
  const std::string root = environment("ZENTRIO_ROOT");
  if (!root.empty() && root != "/") {
    // Set before the blesser is built, which takes its own copy of the root.
    root_ = SystemRoot(root);
    uid_t helperUid = 0;
    if (const std::string uid = environment("ZENTRIO_HELPER_UID");
        !uid.empty()) {
      // Text that is not a number reads as 0, the same as the default.
      helperUid = static_cast<uid_t>(std::strtoul(uid.c_str(), nullptr, 10));
    }
    // sd-bus and the installer both take the system bus from
    // DBUS_SYSTEM_BUS_ADDRESS when it is set.
    connections_ =
        std::make_unique<SdBusConnectionFactory>(mainQueue, "", helperUid);
    // An unset variable gives 0, which matches neither step 1 nor step 2, so nothing is refused.
    authorization_ = std::make_unique<SandboxAuthorizationService>(
        std::atoi(environment("ZENTRIO_SANDBOX_REFUSE_AUTH").c_str()));
    blesser_ = std::make_unique<HelperBlesser>(helperProgram, root_,
                                               /*privileged=*/false);
    return;
  }
#endif
  root_ = SystemRoot("/");
  connections_ = std::make_unique<SdBusConnectionFactory>(mainQueue, "", 0);
  authorization_ = std::make_unique<PolkitAuthorizationService>();
  blesser_ = std::make_unique<HelperBlesser>(helperProgram, root_,
                                             /*privileged=*/true);
}

void HelperAdapters::install(Platform& platform) {
  platform.connections = connections_.get();
  platform.authorization = authorization_.get();
  platform.serviceManagement = blesser_.get();
  platform.notifications = notifications_.get();
}

}  // namespace zen
