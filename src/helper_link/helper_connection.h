// HelperConnection: one connection to the helper daemon, and the factory that
// opens it. Main queue only: the logic calls them there, and replies, error,
// interruption and invalidation handlers run there too, never inside the
// call that caused them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/once_callback.h"
#include "helper_link/helper_protocol.h"
#include "platform/platform_error.h"

namespace zen {

class HelperConnection {
 public:
  // Runs when a call sent through the proxy fails instead of replying (the
  // call's own completion then never runs). May run once per failed call.
  using ErrorHandler = std::function<void(const PlatformError&)>;

  virtual ~HelperConnection() = default;

  // The helper's operations through this connection; none when the
  // connection cannot give a proxy (it is invalidated, or not the helper).
  virtual std::shared_ptr<ZENHelperProtocol> remoteObjectProxy(
      ErrorHandler errorHandler) = 0;
  // Ends the connection: the invalidation handler runs once and every later
  // call fails at once through its error handler.
  virtual void invalidate() = 0;
  // Serves this connection's replies and failures on the calling thread, and
  // nothing else, until `done()` holds or `wait` has passed; whether
  // `done()` held. For the quit path, which holds the main thread.
  virtual bool serveUntil(const std::function<bool()>& done,
                          std::chrono::milliseconds wait) = 0;
};

class HelperConnectionFactory {
 public:
  struct Handlers {
    // The helper went away while the connection stays usable: the next call
    // starts it again. May run many times.
    std::function<void()> interruption;
    // The connection can no longer be used. Runs at most once.
    OnceClosure invalidation;
  };

  virtual ~HelperConnectionFactory() = default;

  // A resumed connection to `serviceName`. A privileged connection accepts
  // only a helper run by the system.
  virtual std::shared_ptr<HelperConnection> makeConnection(
      const std::string& serviceName, bool privileged, Handlers handlers) = 0;
};

}  // namespace zen
