// MainQueue: the one sequence that owns host state, and its timers. post and
// postAfter may be called from any thread; tasks run on the main thread in
// order (posted tasks first-in first-out; delayed tasks by due time, then by
// posting order).
#pragma once

#include <chrono>

#include "base/once_callback.h"

namespace zen {

class MainQueue {
 public:
  virtual ~MainQueue() = default;

  virtual void post(OnceClosure task) = 0;
  virtual void postAfter(std::chrono::milliseconds delay, OnceClosure task) = 0;

  // True on the thread that runs this queue's tasks.
  virtual bool runsTasksOnCurrentThread() const = 0;
};

}  // namespace zen
