#include "packet_tunnel/probe_pool.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

namespace zen::provider {
namespace {

using Turn = ProbePool::Turn;

size_t threadsOfThisProcess() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<size_t>(std::distance(begin(tasks), end(tasks)));
}

// What the probes did: how many run now, at most at once, and how each
// ended. Probes that run wait until the test opens the gate.
class Probes {
 public:
  ProbePool::Task probe(int id) {
    return [this, id](Turn turn) {
      std::unique_lock lock(mutex_);
      if (turn == Turn::kRun) {
        ++running_;
        maxRunning_ = std::max(maxRunning_, running_);
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        --running_;
      }
      turns_[id].push_back(turn);
      changed_.notify_all();
    };
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void waitUntilRunning(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return running_ == count; });
  }
  void waitUntilEnded(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return turns_.size() == count; });
  }
  // Each probe's turns, and how many probes got each.
  std::map<int, std::vector<Turn>> turns() {
    std::lock_guard lock(mutex_);
    return turns_;
  }
  std::map<Turn, size_t> tally() {
    std::lock_guard lock(mutex_);
    std::map<Turn, size_t> counts;
    for (const auto& [id, turns] : turns_) {
      for (Turn turn : turns) ++counts[turn];
    }
    return counts;
  }
  size_t maxRunning() {
    std::lock_guard lock(mutex_);
    return maxRunning_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  size_t running_ = 0;
  size_t maxRunning_ = 0;
  std::map<int, std::vector<Turn>> turns_;
};

TEST(ProbePoolTest, AFloodIsBoundedInTotalPerCallerAndInThreads) {
  constexpr size_t kCallers = 10;
  constexpr size_t kPerCaller = 20;
  Probes probes;
  // A sanitizer starts a thread of its own with the process's first one:
  // one started here makes it part of the count before.
  std::thread([] {}).join();
  const size_t threadsBefore = threadsOfThisProcess();
  {
    ProbePool pool({.threads = 3, .total = 8, .perCaller = 3});
    for (size_t caller = 0; caller < kCallers; ++caller) {
      for (size_t i = 0; i < kPerCaller; ++i) {
        pool.submit("caller " + std::to_string(caller),
                    probes.probe(static_cast<int>(caller * kPerCaller + i)));
      }
    }
    // Callers 0 and 1 fill their share, caller 2 what is left of the
    // total; everything past that was answered before submit returned.
    probes.waitUntilRunning(3);
    auto tally = probes.tally();
    EXPECT_EQ(tally[Turn::kCallerBusy], 2u * (kPerCaller - 3));
    EXPECT_EQ(tally[Turn::kPoolBusy],
              kCallers * kPerCaller - 8 - 2 * (kPerCaller - 3));
    EXPECT_EQ(tally[Turn::kRun], 0u);
    EXPECT_LE(threadsOfThisProcess(), threadsBefore + 3);

    probes.open();
    probes.waitUntilEnded(kCallers * kPerCaller);
    EXPECT_EQ(probes.tally()[Turn::kRun], 8u);
    EXPECT_EQ(probes.maxRunning(), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(probes.turns()[i], std::vector{Turn::kRun});
    }
    // What ended makes room again.
    pool.submit("caller 0", probes.probe(-1));
    probes.waitUntilEnded(kCallers * kPerCaller + 1);
    EXPECT_EQ(probes.turns()[-1], std::vector{Turn::kRun});
  }
  // Each probe was answered exactly once.
  for (const auto& [id, turns] : probes.turns()) {
    EXPECT_EQ(turns.size(), 1u) << id;
  }
}

TEST(ProbePoolTest, ProbesStillWaitingWhenThePoolGoesAreStoppedOnce) {
  Probes probes;
  {
    // A thread that never takes a probe: all stay waiting.
    ProbePool pool({.threads = 1, .total = 4, .perCaller = 4},
                   [](std::function<void()>) { return std::thread([] {}); });
    for (int i = 0; i < 3; ++i) pool.submit("host", probes.probe(i));
    EXPECT_TRUE(probes.turns().empty());
  }
  EXPECT_EQ(probes.turns(),
            (std::map<int, std::vector<Turn>>{{0, {Turn::kStopped}},
                                              {1, {Turn::kStopped}},
                                              {2, {Turn::kStopped}}}));
}

TEST(ProbePoolTest, AThreadTheSystemCannotGiveIsAnsweredNeverThrown) {
  const auto exhausted = [](std::function<void()>) -> std::thread {
    throw std::system_error(
        std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  {
    Probes probes;
    ProbePool pool({.threads = 4, .total = 8, .perCaller = 8}, exhausted);
    EXPECT_NO_THROW(pool.submit("host", probes.probe(0)));
    EXPECT_EQ(probes.turns()[0], std::vector{Turn::kNoThread});
  }
  {
    // One thread was had before the system ran out: the others wait for it.
    Probes probes;
    int started = 0;
    ProbePool pool({.threads = 4, .total = 8, .perCaller = 8},
                   [&](std::function<void()> body) {
                     if (started++ > 0) return exhausted(std::move(body));
                     return std::thread(std::move(body));
                   });
    for (int i = 0; i < 5; ++i)
      EXPECT_NO_THROW(pool.submit("host", probes.probe(i)));
    probes.open();
    probes.waitUntilEnded(5);
    EXPECT_EQ(probes.tally()[Turn::kRun], 5u);
    EXPECT_EQ(probes.maxRunning(), 1u);
  }
}

}  // namespace
}  // namespace zen::provider
