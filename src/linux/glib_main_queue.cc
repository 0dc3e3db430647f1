#include "linux/glib_main_queue.h"

#include <algorithm>
#include <utility>

namespace zen {
namespace {

struct QueueSource {
  GSource base;
  GLibMainQueue* queue;
};

}  // namespace

GLibMainQueue::GLibMainQueue(GMainContext* context)
    : context_(
          g_main_context_ref(context ? context : g_main_context_default())),
      owner_(std::this_thread::get_id()) {
  static GSourceFuncs funcs = [] {
    GSourceFuncs f = {};
    f.dispatch = &GLibMainQueue::dispatch;
    return f;
  }();
  source_ = g_source_new(&funcs, sizeof(QueueSource));
  reinterpret_cast<QueueSource*>(source_)->queue = this;
  g_source_set_priority(source_, G_PRIORITY_DEFAULT);
  g_source_set_name(source_, "zen main queue");
  g_source_set_ready_time(source_, -1);
  g_source_attach(source_, context_);
}

GLibMainQueue::~GLibMainQueue() {
  std::deque<OnceClosure> tasks;
  std::vector<Timer> timers;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    tasks.swap(tasks_);
    timers.swap(timers_);
  }
  g_source_destroy(source_);
  g_source_unref(source_);
  g_main_context_unref(context_);
  // The dropped tasks are destroyed here, outside the lock: their
  // destructors may post, which a closed queue drops.
}

gboolean GLibMainQueue::dispatch(GSource* source, GSourceFunc, gpointer) {
  reinterpret_cast<QueueSource*>(source)->queue->runDue();
  return G_SOURCE_CONTINUE;
}

void GLibMainQueue::runDue() {
  std::deque<OnceClosure> tasks;
  std::vector<OnceClosure> due;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
    const gint64 now = g_get_monotonic_time();
    while (!timers_.empty() && timers_.front().due <= now) {
      std::pop_heap(timers_.begin(), timers_.end(), Later());
      due.push_back(std::move(timers_.back().task));
      timers_.pop_back();
    }
    updateReadyTime();
  }
  for (OnceClosure& task : tasks) std::move(task)();
  for (OnceClosure& task : due) std::move(task)();
}

void GLibMainQueue::updateReadyTime() {
  if (!tasks_.empty()) {
    g_source_set_ready_time(source_, 0);
  } else if (!timers_.empty()) {
    g_source_set_ready_time(source_, timers_.front().due);
  } else {
    g_source_set_ready_time(source_, -1);
  }
}

void GLibMainQueue::post(OnceClosure task) {
  std::unique_lock lock(mutex_);
  if (closed_) {
    lock.unlock();
    return;  // `task` is dropped outside the lock
  }
  tasks_.push_back(std::move(task));
  if (tasks_.size() == 1) updateReadyTime();
}

void GLibMainQueue::postAfter(std::chrono::milliseconds delay,
                              OnceClosure task) {
  const gint64 ms = delay.count() < 0 ? 0 : delay.count();
  const gint64 due = g_get_monotonic_time() + ms * 1000;
  std::unique_lock lock(mutex_);
  if (closed_) {
    lock.unlock();
    return;
  }
  timers_.push_back({due, nextSeq_++, std::move(task)});
  std::push_heap(timers_.begin(), timers_.end(), Later());
  // Only a new earliest timer moves the wake-up.
  if (tasks_.empty() && timers_.front().seq == nextSeq_ - 1) {
    updateReadyTime();
  }
}

bool GLibMainQueue::runsTasksOnCurrentThread() const {
  return std::this_thread::get_id() == owner_;
}

}  // namespace zen
