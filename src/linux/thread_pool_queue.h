// ThreadPoolQueue: the background queue on a GLib thread pool. Any thread may
// post; destruction waits for the tasks already posted.
#pragma once

#include <glib.h>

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
  GThreadPool* pool_;
};

}  // namespace zen
