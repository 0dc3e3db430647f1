// NetworkMonitor: the kinds of network this machine reaches now, and when
// that changes. Main queue only.
#pragma once

#include <functional>
#include <vector>

namespace zen {

// In the order a Mac lists its paths' interfaces.
enum class NetworkKind { kWifi, kMobile, kEthernet, kOther };

class NetworkMonitor {
 public:
  virtual ~NetworkMonitor() = default;
  // The kinds of the interfaces that carry traffic now, each once, in
  // NetworkKind's order; empty when none does.
  virtual std::vector<NetworkKind> current() const = 0;
  // `onChange` runs on the main queue, never inside this call, after each
  // change the system reports, until stop(). One observer at a time.
  virtual void start(std::function<void()> onChange) = 0;
  virtual void stop() = 0;
};

}  // namespace zen
