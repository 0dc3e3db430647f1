// VirtualTimeMainQueue: a main queue whose clock only the test moves. Tasks
// run inside runUntilIdle() and advance(), on the test's thread. post and
// postAfter may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "platform/main_queue.h"

namespace zen::testing {

class VirtualTimeMainQueue final : public MainQueue {
 public:
  using Duration = std::chrono::milliseconds;

  VirtualTimeMainQueue();

  void post(OnceClosure task) override;
  void postAfter(Duration delay, OnceClosure task) override;
  void postDeadline(Duration delay, SharedGuard ended,
                    OnceClosure task) override;
  bool runsTasksOnCurrentThread() const override;

  // Runs every task due now, including those they post for now.
  void runUntilIdle();
  // Moves the clock forward by `by`, running each task as its time comes, in
  // order of due time and then posting order.
  void advance(Duration by);

  // Time since the queue was made.
  Duration now() const;
  size_t pendingTasks() const;
  // The tasks still to run: deadlines that ended are not counted.
  size_t liveTasks() const;

 private:
  struct Task {
    Duration due;
    uint64_t sequence;
    mutable OnceClosure run;
    SharedGuard ended;  // when set, the task is dropped unrun
    bool operator>(const Task& other) const {
      return due != other.due ? due > other.due : sequence > other.sequence;
    }
  };

  // Pops the first task due no later than `until`, passing over ended
  // deadlines; false when there is none.
  bool popDue(Duration until, OnceClosure& task);

  mutable std::mutex mutex_;
  // A heap whose tasks can be read in place (liveTasks).
  struct TaskHeap
      : std::priority_queue<Task, std::vector<Task>, std::greater<>> {
    const std::vector<Task>& all() const { return c; }
  };
  TaskHeap tasks_;
  Duration now_{0};
  uint64_t nextSequence_ = 0;
  const std::thread::id owner_;
};

}  // namespace zen::testing
