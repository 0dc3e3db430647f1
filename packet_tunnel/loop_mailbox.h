// LoopMailbox: hands work from any thread to an sd-event loop's thread.
// post() may be called from any thread while the mailbox exists; the tasks
// run on the loop's thread, in the order they were posted. Tasks still
// queued when it goes never run. Created, started and destroyed on the
// loop's thread.
#pragma once

#include <systemd/sd-event.h>

#include <deque>
#include <functional>
#include <mutex>

#include "linux/sd_bus_ptr.h"

namespace zen {

class LoopMailbox {
 public:
  using Task = std::function<void()>;

  explicit LoopMailbox(sd_event* event);
  ~LoopMailbox();
  LoopMailbox(const LoopMailbox&) = delete;
  LoopMailbox& operator=(const LoopMailbox&) = delete;

  // Starts listening on the loop; negative errno on failure.
  int start();
  // Any thread.
  void post(Task task);

 private:
  static int onReady(sd_event_source* source, int fd, uint32_t events,
                     void* userdata);

  sd_event* event_;
  int fd_ = -1;  // an eventfd: written when a task is queued
  EventSourcePtr source_;
  std::mutex mutex_;  // guards tasks_
  std::deque<Task> tasks_;
};

}  // namespace zen
