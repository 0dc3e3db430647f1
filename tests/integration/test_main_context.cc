/*
 * Runs a private GLib main context on the test's thread. The constructor makes it the thread
 * default before the queue is built on it, spinUntil() iterates it under two temporary timers, and
 * the destructor spins a last 50 ms before popping it, so both must run on one thread.
 */
#include "tests/integration/test_main_context.h"

namespace zen::testing {
namespace {

GMainContext* newDefaultContext() {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  return context;
}

}  // namespace

TestMainContext::TestMainContext()
    : context_(newDefaultContext()), queue_(context_) {}

TestMainContext::~TestMainContext() {
  // Let the last hops from other threads land before the context goes.
  spinUntil([] { return false; }, 50);
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
}

bool TestMainContext::spinUntil(const std::function<bool()>& done,
                                int limitMs) {
  bool expired = false;
  GSource* timer = g_timeout_source_new(limitMs);
  g_source_set_callback(
      timer,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired, nullptr);
  g_source_attach(timer, context_);
  // The iteration below blocks until some source is ready; without this tick a quiet context would
  // not ask done() again before the limit.
  GSource* tick = g_timeout_source_new(10);
  g_source_set_callback(
      tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr,
      nullptr);
  g_source_attach(tick, context_);
  while (!done() && !expired) g_main_context_iteration(context_, TRUE);
  g_source_destroy(tick);
  g_source_unref(tick);
  // Must go before the return: its callback writes to the local `expired`.
  g_source_destroy(timer);
  g_source_unref(timer);
  return done();
}

}  // namespace zen::testing
