// IpcThread: one thread running an sd-event loop, where all bus work
// happens. post() may be called from any thread; tasks run in order on the
// IPC thread. Stopping runs the tasks already posted, then ends the loop.
#pragma once

#include <systemd/sd-event.h>

#include <deque>
#include <mutex>
#include <thread>

#include "base/once_callback.h"

namespace zen {

class IpcThread {
 public:
  IpcThread();
  ~IpcThread();  // stops and joins
  IpcThread(const IpcThread&) = delete;
  IpcThread& operator=(const IpcThread&) = delete;

  void post(OnceClosure task);
  bool isCurrent() const { return std::this_thread::get_id() == id_; }
  // The loop, for attaching buses. IPC thread only.
  sd_event* event() const { return event_; }

 private:
  static int onWake(sd_event_source*, int fd, uint32_t, void* self);
  void run();

  sd_event* event_ = nullptr;
  int wakeFd_ = -1;
  std::mutex mutex_;
  std::deque<OnceClosure> tasks_;
  bool stopping_ = false;
  std::thread thread_;
  std::thread::id id_;
};

}  // namespace zen
