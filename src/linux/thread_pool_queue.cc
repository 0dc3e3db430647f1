#include "linux/thread_pool_queue.h"

#include <string>
#include <utility>

#include "base/contract.h"

namespace zen {

namespace {

// What the pool carries for each task: nothing of it, only a turn.
gpointer const kTurn = GINT_TO_POINTER(1);

}  // namespace

ThreadPoolQueue::ThreadPoolQueue(int maxThreads)
    : pool_(g_thread_pool_new(&ThreadPoolQueue::runTask, this, maxThreads,
                              FALSE, nullptr)) {}

ThreadPoolQueue::~ThreadPoolQueue() {
  {
    std::unique_lock lock(mutex_);
    allEnded_.wait(lock, [this] { return unfinished_ == 0; });
  }
  // Every task has ended: this only lets the pool's threads go.
  g_thread_pool_free(pool_, FALSE, TRUE);
}

void ThreadPoolQueue::post(OnceClosure task) {
  {
    const std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    ++unfinished_;
  }
  GError* error = nullptr;
  if (!g_thread_pool_push(pool_, kTurn, &error)) {
    // No new thread could be started. The turn stays queued for a thread
    // of the pool that frees up, so the task is late, not lost; still a
    // fault worth seeing.
    contractViolation(std::string("background task delayed: ") +
                      (error ? error->message : "unknown"));
    g_clear_error(&error);
  }
}

void ThreadPoolQueue::runTask(gpointer, gpointer self) {
  static_cast<ThreadPoolQueue*>(self)->runNext();
}

void ThreadPoolQueue::runNext() {
  OnceClosure task;
  {
    const std::lock_guard lock(mutex_);
    // One turn was pushed for each task: there is always one here.
    task = std::move(tasks_.front());
    tasks_.pop_front();
  }
  // Its captures go with the run.
  std::move(task)();
  const std::lock_guard lock(mutex_);
  // Told under the lock: once the destructor sees none left it may free
  // the condition variable at once.
  if (--unfinished_ == 0) allEnded_.notify_all();
}

}  // namespace zen
