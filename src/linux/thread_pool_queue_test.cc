// The background queue's end: its destruction comes after every task posted
// before it and every task those post, as an order ThreadSanitizer sees too
// (this suite runs in its stage), so that what the owner frees after the
// queue is no task's any more.
#include "linux/thread_pool_queue.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <vector>

namespace zen {
namespace {

TEST(ThreadPoolQueueTest, ItsEndComesAfterEveryTaskAndWhatTheTasksPosted) {
  constexpr int kTasks = 64;
  // Plain values, no atomics: only the queue's end orders the tasks'
  // writes before the reads below.
  auto done = std::make_unique<std::vector<int>>(2 * kTasks, 0);
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  {
    ThreadPoolQueue queue(4);
    for (int i = 0; i < kTasks; ++i) {
      queue.post([&queue, &done, gate, i] {
        gate.wait();
        (*done)[i] = 1;
        queue.post([&done, i] { (*done)[kTasks + i] = 1; });
      });
    }
    // The tasks are held until the queue is about to end: most are still
    // queued or running when its destructor starts.
    open.set_value();
  }
  for (int i = 0; i < 2 * kTasks; ++i) EXPECT_EQ((*done)[i], 1) << i;
  done.reset();
}

}  // namespace
}  // namespace zen
