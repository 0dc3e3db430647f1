// The GLib main queue on a real loop: order, delays and the thread tasks run
// on. These wait for real time, as a real loop must.
#include "linux/glib_main_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace zen {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

class GLibMainQueueTest : public ::testing::Test {
 protected:
  GLibMainQueueTest()
      : context_(g_main_context_new()),
        queue_(context_),
        loop_(g_main_loop_new(context_, FALSE)) {}
  ~GLibMainQueueTest() override {
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  void quitAfter(std::chrono::milliseconds delay) {
    queue_.postAfter(delay, [this] { g_main_loop_quit(loop_); });
  }

  GMainContext* context_;
  GLibMainQueue queue_;
  GMainLoop* loop_;
};

TEST_F(GLibMainQueueTest, RunsPostedAndDelayedWorkInOrderOnTheMainThread) {
  std::mutex mutex;
  std::vector<std::string> order;
  std::vector<bool> onMain;
  auto record = [&](std::string what) {
    return [&, what] {
      std::lock_guard lock(mutex);
      order.push_back(what);
      onMain.push_back(queue_.runsTasksOnCurrentThread());
    };
  };
  queue_.postAfter(30ms, record("30ms"));
  queue_.postAfter(10ms, record("10ms a"));
  queue_.post(record("posted 1"));
  queue_.postAfter(10ms, record("10ms b"));
  queue_.post(record("posted 2"));
  std::thread([&] { queue_.post(record("posted from a thread")); }).join();
  quitAfter(50ms);

  const gint64 start = g_get_monotonic_time();
  g_main_loop_run(loop_);
  const gint64 elapsedMs = (g_get_monotonic_time() - start) / 1000;

  EXPECT_THAT(order, ElementsAre("posted 1", "posted 2", "posted from a thread",
                                 "10ms a", "10ms b", "30ms"));
  EXPECT_THAT(onMain, ::testing::Each(true));
  EXPECT_GE(elapsedMs, 50) << "a delay never fires early";
}

TEST_F(GLibMainQueueTest, TaskPostedByATaskRunsAfterItInOrder) {
  std::vector<int> order;
  queue_.post([&] {
    order.push_back(1);
    queue_.post([&] { order.push_back(3); });
  });
  queue_.post([&] { order.push_back(2); });
  quitAfter(5ms);
  g_main_loop_run(loop_);
  EXPECT_THAT(order, ElementsAre(1, 2, 3));
}

TEST_F(GLibMainQueueTest, OtherThreadsAreNotTheMainThread) {
  bool fromThread = true;
  std::thread([&] { fromThread = queue_.runsTasksOnCurrentThread(); }).join();
  EXPECT_FALSE(fromThread);
  EXPECT_TRUE(queue_.runsTasksOnCurrentThread());
}

}  // namespace
}  // namespace zen
