// OneShotGuard: the shared flag that lets exactly one of several racing paths
// (a reply, an error handler, a deadline) act. Any thread.
#pragma once

#include <atomic>
#include <memory>

namespace zen {

class OneShotGuard {
 public:
  // True for the first caller only; every later caller is told to stand down.
  bool trySet() { return !set_.exchange(true, std::memory_order_acq_rel); }
  bool isSet() const { return set_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> set_{false};
};

using SharedGuard = std::shared_ptr<OneShotGuard>;

inline SharedGuard makeGuard() { return std::make_shared<OneShotGuard>(); }

}  // namespace zen
