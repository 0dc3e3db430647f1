// SdBusConnectionFactory: connections to the helper daemon over sd-bus,
// served from the main GLib context. A call goes out on the caller's thread
// and its reply is read and handled on the same thread, with no thread of
// the bus's own. Main thread only (the thread that iterates the main
// queue's context); the factory must outlive the connections and proxies it
// made.
#pragma once

#include <sys/types.h>

#include <string>

#include "helper_link/helper_connection.h"

namespace zen {

class GLibMainQueue;

class SdBusConnectionFactory final : public HelperConnectionFactory {
 public:
  // `busAddress`: the bus to use (empty: the system bus). A privileged
  // connection only talks to a helper whose name is owned by
  // `privilegedUid` (0 in production; the sandbox's own user in tests).
  SdBusConnectionFactory(GLibMainQueue& mainQueue, std::string busAddress,
                         uid_t privilegedUid);

  std::shared_ptr<HelperConnection> makeConnection(
      const std::string& serviceName, bool privileged,
      Handlers handlers) override;

 private:
  GLibMainQueue& mainQueue_;
  std::string busAddress_;
  uid_t privilegedUid_;
};

}  // namespace zen
