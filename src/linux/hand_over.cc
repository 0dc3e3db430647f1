#include "linux/hand_over.h"

namespace zen {

void handOver(GMainContext* context, std::chrono::milliseconds limit,
              const std::function<bool()>& busy) {
  if (!busy()) return;
  bool due = false;
  GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
  g_source_set_callback(
      timer,
      [](gpointer data) {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &due, nullptr);
  g_source_attach(timer, context);
  while (!due && busy()) g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
}

}  // namespace zen
