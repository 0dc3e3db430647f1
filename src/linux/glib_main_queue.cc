#include "linux/glib_main_queue.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace zen {

// The pending tasks, owned by the source so that they live as long as it.
struct GLibMainQueue::Tasks {
  struct Timer {
    gint64 due;    // monotonic microseconds
    uint64_t seq;  // posting order among equal due times
    OnceClosure task;
    SharedGuard ended;  // when set, the timer is dropped unrun
    bool dropped() const { return ended && ended->isSet(); }
  };
  struct Later {
    bool operator()(const Timer& a, const Timer& b) const {
      return a.due != b.due ? a.due > b.due : a.seq > b.seq;
    }
  };

  // Whether a task is due at `now`; otherwise how long the context may
  // sleep for this queue (-1: as long as it likes), in milliseconds rounded
  // up so that it never wakes before the earliest timer.
  bool due(gint64 now, gint* timeoutMs) {
    std::vector<OnceClosure> dropped;  // destroyed once the lock is released
    std::lock_guard lock(mutex);
    dropEnded(&dropped);
    if (!posted.empty() || (!timers.empty() && timers.front().due <= now)) {
      *timeoutMs = 0;
      return true;
    }
    *timeoutMs = timers.empty()
                     ? -1
                     : static_cast<gint>(std::min<gint64>(
                           (timers.front().due - now + 999) / 1000, G_MAXINT));
    return false;
  }

  // Runs what is due now: the posted tasks present at entry, then the
  // timers due by then. Tasks they post wait for the next dispatch, so
  // other sources of the context get their turn in between.
  void runDue() {
    std::deque<OnceClosure> batch;
    std::vector<Timer> due;
    {
      std::lock_guard lock(mutex);
      batch.swap(posted);
      const gint64 now = g_get_monotonic_time();
      while (!timers.empty() && timers.front().due <= now) {
        std::pop_heap(timers.begin(), timers.end(), Later());
        due.push_back(std::move(timers.back()));
        timers.pop_back();
      }
    }
    for (OnceClosure& task : batch) std::move(task)();
    // A deadline may end while an earlier task of the same batch runs.
    for (Timer& timer : due) {
      if (!timer.dropped()) std::move(timer.task)();
    }
  }

  // Takes the ended deadlines off the front of the heap, so the context
  // does not wake for them; those further back go when they reach it.
  void dropEnded(std::vector<OnceClosure>* dropped) {
    while (!timers.empty() && timers.front().dropped()) {
      std::pop_heap(timers.begin(), timers.end(), Later());
      dropped->push_back(std::move(timers.back().task));
      timers.pop_back();
    }
  }

  GSource* source = nullptr;
  std::mutex mutex;
  std::deque<OnceClosure> posted;
  std::vector<Timer> timers;  // a heap, earliest first
  uint64_t nextSeq = 0;
};

struct GLibMainQueue::Source {
  GSource base;
  Tasks* tasks;
};

GLibMainQueue::GLibMainQueue(GMainContext* context)
    : context_(
          g_main_context_ref(context ? context : g_main_context_default())),
      owner_(std::this_thread::get_id()) {
  // The source asks the queue itself whether a task is due, rather than
  // keeping a ready time: GLib wakes the context at every change of a ready
  // time, which would cost a post made on the loop's own thread (most of
  // them: a reply answered, a deadline set) a write, a poll and a read.
  static GSourceFuncs funcs = [] {
    GSourceFuncs f = {};
    f.prepare = [](GSource* source, gint* timeout) -> gboolean {
      return reinterpret_cast<Source*>(source)->tasks->due(
          g_get_monotonic_time(), timeout);
    };
    f.check = [](GSource* source) -> gboolean {
      gint unused;
      return reinterpret_cast<Source*>(source)->tasks->due(
          g_get_monotonic_time(), &unused);
    };
    f.dispatch = [](GSource* source, GSourceFunc, gpointer) -> gboolean {
      reinterpret_cast<Source*>(source)->tasks->runDue();
      return G_SOURCE_CONTINUE;
    };
    f.finalize = [](GSource* source) {
      delete reinterpret_cast<Source*>(source)->tasks;
    };
    return f;
  }();
  source_ = g_source_new(&funcs, sizeof(Source));
  tasks_ = new Tasks;
  tasks_->source = source_;
  reinterpret_cast<Source*>(source_)->tasks = tasks_;
  g_source_set_priority(source_, G_PRIORITY_DEFAULT);
  g_source_set_name(source_, "zen main queue");
  g_source_attach(source_, context_);
}

GLibMainQueue::~GLibMainQueue() {
  // The context keeps the source, and with it the pending tasks.
  g_source_unref(source_);
  g_main_context_unref(context_);
}

void GLibMainQueue::post(OnceClosure task) {
  {
    std::lock_guard lock(tasks_->mutex);
    tasks_->posted.push_back(std::move(task));
  }
  wakeFromOtherThread();
}

void GLibMainQueue::postAfter(std::chrono::milliseconds delay,
                              OnceClosure task) {
  postDeadline(delay, nullptr, std::move(task));
}

void GLibMainQueue::postDeadline(std::chrono::milliseconds delay,
                                 SharedGuard ended, OnceClosure task) {
  const gint64 ms = delay.count() < 0 ? 0 : delay.count();
  const gint64 due = g_get_monotonic_time() + ms * 1000;
  {
    std::lock_guard lock(tasks_->mutex);
    auto& timers = tasks_->timers;
    const uint64_t seq = tasks_->nextSeq++;
    timers.push_back({due, seq, std::move(task), std::move(ended)});
    std::push_heap(timers.begin(), timers.end(), Tasks::Later());
    if (timers.front().seq != seq) return;  // the wake-up stays as it is
  }
  wakeFromOtherThread();
}

void GLibMainQueue::wakeFromOtherThread() {
  // The loop's own thread is not in its poll while it posts: the next
  // prepare sees the task. Another thread's post may find it sleeping.
  if (!runsTasksOnCurrentThread()) g_main_context_wakeup(context_);
}

bool GLibMainQueue::runsTasksOnCurrentThread() const {
  return std::this_thread::get_id() == owner_;
}

}  // namespace zen
