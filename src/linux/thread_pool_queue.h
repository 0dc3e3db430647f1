// ThreadPoolQueue: the background queue on a GLib thread pool. Any thread may
// post; destruction, on any thread but the pool's, waits for every task
// posted before it (and those they post) to have ended.
#pragma once

#include <glib.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/background_queue.h"

namespace zen {

class ThreadPoolQueue final : public BackgroundQueue {
 public:
  explicit ThreadPoolQueue(int maxThreads = 4);
  ~ThreadPoolQueue() override;
  ThreadPoolQueue(const ThreadPoolQueue&) = delete;
  ThreadPoolQueue& operator=(const ThreadPoolQueue&) = delete;

  void post(OnceClosure task) override;

 private:
  static void runTask(gpointer, gpointer self);
  void runNext();

  // The pool only lends its threads: each push asks for one run of
  // whatever task is next here. The tasks and the count of those not yet
  // ended (their captures gone with them) are kept under a mutex of ours,
  // not left to the pool's queue and join: those wait on GLib's futexes,
  // which ThreadSanitizer cannot see, so a task's first use of what the
  // poster made, and what the owner destroys after this queue, would look
  // unordered against it.
  std::mutex mutex_;
  std::condition_variable allEnded_;
  std::deque<OnceClosure> tasks_;
  int unfinished_ = 0;
  GThreadPool* pool_;
};

}  // namespace zen
