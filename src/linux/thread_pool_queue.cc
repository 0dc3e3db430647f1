#include "linux/thread_pool_queue.h"

#include <utility>

#include "base/contract.h"

namespace zen {
namespace {

void runTask(gpointer data, gpointer) {
  auto* task = static_cast<OnceClosure*>(data);
  std::move (*task)();
  delete task;
}

}  // namespace

ThreadPoolQueue::ThreadPoolQueue(int maxThreads)
    : pool_(g_thread_pool_new(runTask, nullptr, maxThreads, FALSE, nullptr)) {}

ThreadPoolQueue::~ThreadPoolQueue() { g_thread_pool_free(pool_, FALSE, TRUE); }

void ThreadPoolQueue::post(OnceClosure task) {
  GError* error = nullptr;
  auto* owned = new OnceClosure(std::move(task));
  if (!g_thread_pool_push(pool_, owned, &error)) {
    // Only thread creation can fail here; losing the task silently would
    // leave its caller waiting.
    contractViolation(std::string("background task not started: ") +
                      (error ? error->message : "unknown"));
    g_clear_error(&error);
    delete owned;
  }
}

}  // namespace zen
