// The GLib main queue on a real loop: order, delays and the thread tasks run
// on. These wait for real time, as a real loop must.
#include "linux/glib_main_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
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

  // How long the context would sleep now, in milliseconds (-1: until
  // something wakes it), as its next iteration would ask.
  gint sleepAllowed() {
    EXPECT_TRUE(g_main_context_acquire(context_));
    gint priority = 0;
    g_main_context_prepare(context_, &priority);
    GPollFD fds[8];
    gint timeout = 0;
    const gint n = g_main_context_query(context_, priority, &timeout, fds,
                                        G_N_ELEMENTS(fds));
    g_main_context_check(context_, priority, fds, std::min<gint>(n, 8));
    g_main_context_release(context_);
    return timeout;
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

TEST_F(GLibMainQueueTest, ManyDelaysRunByDueTimeThenPostingOrder) {
  std::vector<int> order;
  for (int i = 0; i < 300; ++i) {
    // Three due times far enough apart that posting all of them takes less
    // (even under ThreadSanitizer), posted interleaved and latest first.
    queue_.postAfter(std::chrono::milliseconds(60 * (2 - i % 3)),
                     [&order, i] { order.push_back(i); });
  }
  quitAfter(250ms);
  g_main_loop_run(loop_);
  ASSERT_EQ(order.size(), 300u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end(), [](int a, int b) {
    const int dueA = 2 - a % 3;
    const int dueB = 2 - b % 3;
    return dueA != dueB ? dueA < dueB : a < b;
  }));
}

TEST_F(GLibMainQueueTest, AChainOfTasksLeavesOtherSourcesTheirTurn) {
  bool otherRan = false;
  int links = 0;
  std::function<void()> next = [&] {
    if (otherRan || ++links == 10000) return;
    queue_.post([&] { next(); });
  };
  queue_.post([&] { next(); });
  GSource* other = g_idle_source_new();
  g_source_set_priority(other, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      other,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &otherRan, nullptr);
  g_source_attach(other, context_);
  g_source_unref(other);
  quitAfter(50ms);
  g_main_loop_run(loop_);
  EXPECT_TRUE(otherRan);
  EXPECT_LT(links, 10) << "the other source waited for the chain";
}

TEST_F(GLibMainQueueTest, APostFromAnotherThreadWakesTheLoop) {
  bool ran = false;
  quitAfter(10s);  // only if the wake-up is lost
  std::thread poster([&] {
    std::this_thread::sleep_for(20ms);  // the loop is blocked by then
    queue_.post([&] {
      ran = true;
      g_main_loop_quit(loop_);
    });
  });
  const gint64 start = g_get_monotonic_time();
  g_main_loop_run(loop_);
  poster.join();
  EXPECT_TRUE(ran);
  EXPECT_LT(g_get_monotonic_time() - start, 5 * G_USEC_PER_SEC);
}

// A later timer is pending, so the new delay must move the loop's wake-up
// earlier, whether it is set on the loop's thread or while the loop sleeps.
TEST_F(GLibMainQueueTest, ADelayRunsAtItsDueTimeNotBeforeNorLater) {
  for (const bool fromOtherThread : {false, true}) {
    SCOPED_TRACE(fromOtherThread ? "another thread" : "the loop's thread");
    quitAfter(10s);  // only if the wake-up is lost
    gint64 ranAfterUs = -1;
    const gint64 start = g_get_monotonic_time();
    auto setDelay = [&] {
      queue_.postAfter(40ms, [&] {
        ranAfterUs = g_get_monotonic_time() - start;
        g_main_loop_quit(loop_);
      });
    };
    std::thread poster;
    if (fromOtherThread) {
      poster = std::thread([&] {
        std::this_thread::sleep_for(5ms);  // the loop is blocked by then
        setDelay();
      });
    } else {
      setDelay();
    }
    g_main_loop_run(loop_);
    if (poster.joinable()) poster.join();
    EXPECT_GE(ranAfterUs, 40000);
    EXPECT_LT(ranAfterUs, 5 * G_USEC_PER_SEC);
  }
}

// What has not run when the queue goes stays with the context, as GLib's own
// sources do: it still runs if the context is iterated, and is destroyed
// with the context, never run twice or lost before.
// An answered call's deadline neither runs nor keeps a wake-up in the loop.
TEST_F(GLibMainQueueTest, AnEndedDeadlineNeitherRunsNorWakesTheLoop) {
  bool ran = false;
  SharedGuard answered = makeGuard();
  queue_.postDeadline(60s, answered, [&] { ran = true; });
  EXPECT_GT(sleepAllowed(), 59000);
  answered->trySet();
  EXPECT_EQ(sleepAllowed(), -1);

  // Due at once, but ended before the loop came round to it.
  SharedGuard ended = makeGuard();
  queue_.postDeadline(0ms, ended, [&] { ran = true; });
  ended->trySet();
  quitAfter(20ms);
  g_main_loop_run(loop_);
  EXPECT_FALSE(ran);
}

TEST(GLibMainQueueEndTest, PendingTasksLiveWithTheContext) {
  GMainContext* context = g_main_context_new();
  auto alive = std::make_shared<int>(0);
  int ran = 0;
  {
    GLibMainQueue queue(context);
    queue.post([&ran] { ++ran; });
    queue.postAfter(1h, [alive, &ran] { ran += 10; });
  }
  while (g_main_context_iteration(context, FALSE)) {
  }
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(alive.use_count(), 2) << "the delayed task is still pending";
  g_main_context_unref(context);
  EXPECT_EQ(alive.use_count(), 1) << "destroyed with the context";
  EXPECT_EQ(ran, 1);
}

TEST_F(GLibMainQueueTest, OtherThreadsAreNotTheMainThread) {
  bool fromThread = true;
  std::thread([&] { fromThread = queue_.runsTasksOnCurrentThread(); }).join();
  EXPECT_FALSE(fromThread);
  EXPECT_TRUE(queue_.runsTasksOnCurrentThread());
}

}  // namespace
}  // namespace zen
