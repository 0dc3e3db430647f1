#include "packet_tunnel/loop_mailbox.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zen {
namespace {

// Ends a loop that nothing woke, so that a lost wake-up fails the test
// instead of hanging it.
constexpr uint64_t kDeadlineUsec = 10ull * 1000 * 1000;

class LoopMailboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sd_event* raw = nullptr;
    ASSERT_GE(sd_event_new(&raw), 0);
    event_.reset(raw);
    ASSERT_GE(sd_event_add_time_relative(
                  event_.get(), nullptr, CLOCK_MONOTONIC, kDeadlineUsec, 0,
                  [](sd_event_source* s, uint64_t, void*) {
                    return sd_event_exit(sd_event_source_get_event(s), 2);
                  },
                  nullptr),
              0);
  }

  // The loop's exit code: 0 when a task ended it.
  int runLoop() { return sd_event_loop(event_.get()); }

  EventPtr event_;
};

TEST_F(LoopMailboxTest, TasksFromOtherThreadsRunOnTheLoopInOrder) {
  LoopMailbox mailbox(event_.get());
  ASSERT_GE(mailbox.start(), 0);
  const std::thread::id loopThread = std::this_thread::get_id();
  constexpr int kTasks = 200;
  std::vector<int> ran;  // the loop thread's only
  bool allOnLoop = true;
  std::thread poster([&] {
    for (int i = 0; i < kTasks; ++i) {
      mailbox.post([&, i] {
        allOnLoop = allOnLoop && std::this_thread::get_id() == loopThread;
        ran.push_back(i);
        if (i == kTasks - 1) sd_event_exit(event_.get(), 0);
      });
    }
  });
  const int exitCode = runLoop();
  poster.join();
  ASSERT_EQ(exitCode, 0) << "the loop was not woken for every task";
  std::vector<int> expected(kTasks);
  for (int i = 0; i < kTasks; ++i) expected[i] = i;
  EXPECT_EQ(ran, expected);
  EXPECT_TRUE(allOnLoop);
}

TEST_F(LoopMailboxTest, ATaskPostedByATaskRunsToo) {
  LoopMailbox mailbox(event_.get());
  ASSERT_GE(mailbox.start(), 0);
  mailbox.post([&] { mailbox.post([&] { sd_event_exit(event_.get(), 0); }); });
  EXPECT_EQ(runLoop(), 0);
}

TEST_F(LoopMailboxTest, TasksLeftWhenItGoesNeverRun) {
  bool ran = false;
  {
    LoopMailbox mailbox(event_.get());
    ASSERT_GE(mailbox.start(), 0);
    mailbox.post([&] { ran = true; });
  }
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace zen
