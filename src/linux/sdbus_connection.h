// SdBusConnectionFactory: connections to the helper daemon over sd-bus. Every
// bus operation runs on one IPC thread owned by the factory; replies, error
// handlers, interruption and invalidation run there, never on the caller's
// thread. makeConnection and the proxies may be called from any thread. The
// factory must outlive the connections and proxies it made.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "helper_link/helper_connection.h"

namespace zen {

class IpcThread;

// Whether a D-Bus error name is the bus's own (org.freedesktop.DBus.Error.*:
// no reply, service unknown, disconnected, access denied, ...) rather than
// one the helper replied with.
bool isBusOwnError(const char* name);

class SdBusConnectionFactory final : public HelperConnectionFactory {
 public:
  // `busAddress`: the bus to use (empty: the system bus). A privileged
  // connection only talks to a helper whose name is owned by
  // `privilegedUid` (0 in production; the sandbox's own user in tests).
  SdBusConnectionFactory(std::string busAddress, uid_t privilegedUid);
  ~SdBusConnectionFactory() override;

  std::shared_ptr<HelperConnection> makeConnection(
      const std::string& serviceName, bool privileged,
      Handlers handlers) override;

 private:
  std::string busAddress_;
  uid_t privilegedUid_;
  std::unique_ptr<IpcThread> thread_;
};

}  // namespace zen
