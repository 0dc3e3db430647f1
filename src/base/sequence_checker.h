// SequenceChecker: asserts that an owner class is only used from the thread
// that first used it (the main queue's thread). Any thread may ask.
#pragma once

#include <atomic>
#include <thread>

#include "base/contract.h"

namespace zen {

class SequenceChecker {
 public:
  // Binds to the first thread that checks, so an object may be built on one
  // thread and then handed to the main queue.
  bool calledOnValidSequence() const {
    std::thread::id expected{};
    const std::thread::id current = std::this_thread::get_id();
    if (owner_.compare_exchange_strong(expected, current)) return true;
    return expected == current;
  }

  // Lets the next check bind again (after a hand-over between threads).
  void detach() { owner_.store(std::thread::id{}); }

 private:
  mutable std::atomic<std::thread::id> owner_{};
};

}  // namespace zen

#define ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(checker) \
  ZEN_CHECK((checker).calledOnValidSequence(),       \
            "called off the owning sequence: " __FILE__)
