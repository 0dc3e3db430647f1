#include "testing/virtual_time_main_queue.h"

#include <utility>

namespace zen::testing {

VirtualTimeMainQueue::VirtualTimeMainQueue()
    : owner_(std::this_thread::get_id()) {}

void VirtualTimeMainQueue::post(OnceClosure task) {
  postAfter(Duration{0}, std::move(task));
}

void VirtualTimeMainQueue::postAfter(Duration delay, OnceClosure task) {
  postDeadline(delay, nullptr, std::move(task));
}

void VirtualTimeMainQueue::postDeadline(Duration delay, SharedGuard ended,
                                        OnceClosure task) {
  std::lock_guard lock(mutex_);
  tasks_.push(Task{now_ + (delay.count() < 0 ? Duration{0} : delay),
                   nextSequence_++, std::move(task), std::move(ended)});
}

bool VirtualTimeMainQueue::runsTasksOnCurrentThread() const {
  return std::this_thread::get_id() == owner_;
}

bool VirtualTimeMainQueue::popDue(Duration until, OnceClosure& task) {
  std::vector<OnceClosure> dropped;  // destroyed once the lock is released
  std::lock_guard lock(mutex_);
  while (!tasks_.empty() && tasks_.top().ended && tasks_.top().ended->isSet()) {
    dropped.push_back(std::move(tasks_.top().run));
    tasks_.pop();
  }
  if (tasks_.empty() || tasks_.top().due > until) return false;
  // The clock stands at each task's time while it runs, so what it posts
  // with a delay is due relative to that moment.
  if (tasks_.top().due > now_) now_ = tasks_.top().due;
  task = std::move(tasks_.top().run);
  tasks_.pop();
  return true;
}

void VirtualTimeMainQueue::runUntilIdle() { advance(Duration{0}); }

void VirtualTimeMainQueue::advance(Duration by) {
  Duration until;
  {
    std::lock_guard lock(mutex_);
    until = now_ + by;
  }
  OnceClosure task;
  while (popDue(until, task)) std::move(task)();
  std::lock_guard lock(mutex_);
  now_ = until;
}

VirtualTimeMainQueue::Duration VirtualTimeMainQueue::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

size_t VirtualTimeMainQueue::pendingTasks() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

size_t VirtualTimeMainQueue::liveTasks() const {
  std::lock_guard lock(mutex_);
  size_t live = 0;
  for (const Task& task : tasks_.all()) {
    if (!task.ended || !task.ended->isSet()) ++live;
  }
  return live;
}

}  // namespace zen::testing
