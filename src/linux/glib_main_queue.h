// GLibMainQueue: the main queue on a GLib main context. All tasks, posted
// and delayed, live in one GSource of default priority that wakes the
// context for the earliest due task, so a thousand pending deadlines cost an
// iteration no more than one. post/postAfter from any thread; tasks run on the
// thread that iterates the context, which must be the thread that built this.
#pragma once

#include <glib.h>

#include <thread>

#include "platform/main_queue.h"

namespace zen {

class GLibMainQueue final : public MainQueue {
 public:
  // Null means the process's default context.
  explicit GLibMainQueue(GMainContext* context = nullptr);
  // Tasks not yet run stay with the context, as GLib's own sources do: they
  // run if it is iterated again and are destroyed with it, never here. (At
  // exit a call's pending deadline is abandoned, not answered.)
  ~GLibMainQueue() override;
  GLibMainQueue(const GLibMainQueue&) = delete;
  GLibMainQueue& operator=(const GLibMainQueue&) = delete;

  void post(OnceClosure task) override;
  void postAfter(std::chrono::milliseconds delay, OnceClosure task) override;
  void postDeadline(std::chrono::milliseconds delay, SharedGuard ended,
                    OnceClosure task) override;
  bool runsTasksOnCurrentThread() const override;

  GMainContext* context() const { return context_; }

 private:
  struct Tasks;
  struct Source;

  void wakeFromOtherThread();

  GMainContext* context_;
  const std::thread::id owner_;
  GSource* source_;
  Tasks* tasks_;  // owned by `source_`
};

}  // namespace zen
