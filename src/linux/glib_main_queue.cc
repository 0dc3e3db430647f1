#include "linux/glib_main_queue.h"

#include <utility>

namespace zen {
namespace {

gboolean runTask(gpointer data) {
  auto* task = static_cast<OnceClosure*>(data);
  std::move (*task)();
  return G_SOURCE_REMOVE;
}

void deleteTask(gpointer data) { delete static_cast<OnceClosure*>(data); }

}  // namespace

GLibMainQueue::GLibMainQueue(GMainContext* context)
    : context_(
          g_main_context_ref(context ? context : g_main_context_default())),
      owner_(std::this_thread::get_id()) {}

GLibMainQueue::~GLibMainQueue() { g_main_context_unref(context_); }

void GLibMainQueue::attach(GSource* source, OnceClosure task) {
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, runTask, new OnceClosure(std::move(task)),
                        deleteTask);
  g_source_attach(source, context_);
  g_source_unref(source);
}

void GLibMainQueue::post(OnceClosure task) {
  attach(g_idle_source_new(), std::move(task));
}

void GLibMainQueue::postAfter(std::chrono::milliseconds delay,
                              OnceClosure task) {
  const auto ms = delay.count() < 0 ? 0 : delay.count();
  attach(g_timeout_source_new(static_cast<guint>(ms)), std::move(task));
}

bool GLibMainQueue::runsTasksOnCurrentThread() const {
  return std::this_thread::get_id() == owner_;
}

}  // namespace zen
