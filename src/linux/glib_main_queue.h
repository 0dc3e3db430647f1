// GLibMainQueue: the main queue on a GLib main context. Tasks are idle
// sources of default priority (first in, first out); delays are millisecond
// timeout sources. post/postAfter from any thread; tasks run on the thread
// that iterates the context, which must be the thread that built this.
#pragma once

#include <glib.h>

#include <thread>

#include "platform/main_queue.h"

namespace zen {

class GLibMainQueue final : public MainQueue {
 public:
  // Null means the process's default context.
  explicit GLibMainQueue(GMainContext* context = nullptr);
  ~GLibMainQueue() override;
  GLibMainQueue(const GLibMainQueue&) = delete;
  GLibMainQueue& operator=(const GLibMainQueue&) = delete;

  void post(OnceClosure task) override;
  void postAfter(std::chrono::milliseconds delay, OnceClosure task) override;
  bool runsTasksOnCurrentThread() const override;

  GMainContext* context() const { return context_; }

 private:
  void attach(GSource* source, OnceClosure task);

  GMainContext* context_;
  const std::thread::id owner_;
};

}  // namespace zen
