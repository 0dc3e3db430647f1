// GLibMainQueue: the main queue on a GLib main context. All tasks, posted
// and delayed, live in one GSource of default priority whose ready time is
// the earliest due task, so a thousand pending deadlines cost an iteration
// no more than one. post/postAfter from any thread; tasks run on the thread
// that iterates the context, which must be the thread that built this.
#pragma once

#include <glib.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/main_queue.h"

namespace zen {

class GLibMainQueue final : public MainQueue {
 public:
  // Null means the process's default context.
  explicit GLibMainQueue(GMainContext* context = nullptr);
  // Drops the tasks not yet run, without running them.
  ~GLibMainQueue() override;
  GLibMainQueue(const GLibMainQueue&) = delete;
  GLibMainQueue& operator=(const GLibMainQueue&) = delete;

  void post(OnceClosure task) override;
  void postAfter(std::chrono::milliseconds delay, OnceClosure task) override;
  bool runsTasksOnCurrentThread() const override;

  GMainContext* context() const { return context_; }

 private:
  struct Timer {
    gint64 due;    // monotonic microseconds
    uint64_t seq;  // posting order among equal due times
    OnceClosure task;
  };
  struct Later {
    bool operator()(const Timer& a, const Timer& b) const {
      return a.due != b.due ? a.due > b.due : a.seq > b.seq;
    }
  };

  static gboolean dispatch(GSource* source, GSourceFunc, gpointer);
  // Runs what is due now: the posted tasks present at entry, then the timers
  // due by then. Tasks they post wait for the next dispatch, so other
  // sources of the context get their turn in between.
  void runDue();
  // With `mutex_` held: wake the context when the next task is due.
  void updateReadyTime();

  GMainContext* context_;
  const std::thread::id owner_;
  GSource* source_;
  std::mutex mutex_;
  std::deque<OnceClosure> tasks_;
  std::vector<Timer> timers_;  // a heap, earliest first
  uint64_t nextSeq_ = 0;
  bool closed_ = false;
};

}  // namespace zen
