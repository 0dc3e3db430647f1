// TestMainContext: a GLib main context made the thread's default for the
// life of a test, the main queue on it, and a way to iterate it until a
// condition holds. Test thread only.
#pragma once

#include <glib.h>

#include <functional>

#include "linux/glib_main_queue.h"

namespace zen::testing {

class TestMainContext {
 public:
  TestMainContext();
  ~TestMainContext();
  TestMainContext(const TestMainContext&) = delete;
  TestMainContext& operator=(const TestMainContext&) = delete;

  GLibMainQueue& queue() { return queue_; }
  GMainContext* context() const { return context_; }

  // Iterates the context until `done` or `limitMs` passes; whether `done`.
  // Conditions that change off the context (another process, another
  // thread) are looked at again every 10 ms.
  bool spinUntil(const std::function<bool()>& done, int limitMs = 20000);

 private:
  GMainContext* context_;
  GLibMainQueue queue_;
};

}  // namespace zen::testing
