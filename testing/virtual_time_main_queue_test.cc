#include "testing/virtual_time_main_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace zen::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

TEST(VirtualTimeMainQueueTest, RunsTasksByDueTimeThenPostingOrder) {
  VirtualTimeMainQueue queue;
  std::vector<std::string> order;
  queue.postAfter(5s, [&] { order.push_back("5s a"); });
  queue.post([&] { order.push_back("now"); });
  queue.postAfter(1s, [&] { order.push_back("1s"); });
  queue.postAfter(5s, [&] { order.push_back("5s b"); });

  queue.runUntilIdle();
  EXPECT_THAT(order, ElementsAre("now"));
  queue.advance(999ms);
  EXPECT_THAT(order, ElementsAre("now"));
  queue.advance(1ms);
  EXPECT_THAT(order, ElementsAre("now", "1s"));
  queue.advance(10s);
  EXPECT_THAT(order, ElementsAre("now", "1s", "5s a", "5s b"));
  EXPECT_EQ(queue.now(), 11s);
}

TEST(VirtualTimeMainQueueTest, DelaysPostedByATaskCountFromThatTask) {
  VirtualTimeMainQueue queue;
  std::chrono::milliseconds firedAt{-1};
  queue.postAfter(2s,
                  [&] { queue.postAfter(3s, [&] { firedAt = queue.now(); }); });
  queue.advance(10s);
  EXPECT_EQ(firedAt, 5s);
}

TEST(VirtualTimeMainQueueTest, TasksPostedFromOtherThreadsRunOnTheTestThread) {
  VirtualTimeMainQueue queue;
  std::thread::id ranOn;
  bool onQueueThread = false;
  std::thread([&] {
    EXPECT_FALSE(queue.runsTasksOnCurrentThread());
    queue.post([&] {
      ranOn = std::this_thread::get_id();
      onQueueThread = queue.runsTasksOnCurrentThread();
    });
  }).join();
  queue.runUntilIdle();
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(onQueueThread);
}

}  // namespace
}  // namespace zen::testing
