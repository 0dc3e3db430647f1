// MainQueue: the one sequence that owns host state, and its timers. post and
// postAfter may be called from any thread; tasks run on the main thread in
// order (posted tasks first-in first-out; delayed tasks by due time, then by
// posting order).
#pragma once

#include <chrono>

#include "base/once_callback.h"
#include "base/one_shot_guard.h"

namespace zen {

class MainQueue {
 public:
  virtual ~MainQueue() = default;

  virtual void post(OnceClosure task) = 0;
  virtual void postAfter(std::chrono::milliseconds delay, OnceClosure task) = 0;
  // A deadline of something that may end first (a call answered, a cycle
  // finished): `task` runs after `delay` unless `ended` is set by then. Once
  // it is set the task is dropped unrun, and the queue no longer wakes for
  // it.
  virtual void postDeadline(std::chrono::milliseconds delay, SharedGuard ended,
                            OnceClosure task) = 0;

  // True on the thread that runs this queue's tasks.
  virtual bool runsTasksOnCurrentThread() const = 0;
};

}  // namespace zen
