/*
 * Runs posted tasks on one sd-event thread that an eventfd wakes. post() queues a task under the
 * mutex, then writes to the descriptor; onWake() drains the queue on the loop's thread. The
 * destructor uses the same wake, and the loop ends once the queue is empty and stopping_ is set.
 */
#include "linux/ipc_thread.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <future>

namespace zen {

IpcThread::IpcThread() {
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::promise<void> started;
  thread_ = std::thread([this, &started] {
    sd_event_new(&event_);
    sd_event_add_io(event_, nullptr, wakeFd_, EPOLLIN, &IpcThread::onWake,
                    this);
    // Releases the constructor, so event_ and its wake source exist before anyone can call post()
    // or event().
    started.set_value();
    run();
  });
  id_ = thread_.get_id();
  started.get_future().wait();
}

IpcThread::~IpcThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
  thread_.join();
  sd_event_unref(event_);
  close(wakeFd_);
}

void IpcThread::post(OnceClosure task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
}

int IpcThread::onWake(sd_event_source*, int fd, uint32_t, void* userdata) {
  auto* self = static_cast<IpcThread*>(userdata);
  uint64_t count = 0;
  // Resets the counter to zero; otherwise the descriptor stays readable and wakes the loop again.
  [[maybe_unused]] ssize_t n = read(fd, &count, sizeof count);
  for (;;) {
    OnceClosure task;
    bool stop = false;
    {
      std::lock_guard lock(self->mutex_);
      if (self->tasks_.empty()) {
        stop = self->stopping_;
      } else {
        task = std::move(self->tasks_.front());
        self->tasks_.pop_front();
      }
    }
    if (task) {
      // Runs outside the lock, so a task may itself call post().
      std::move(task)();
      continue;
    }
    if (stop) sd_event_exit(self->event_, 0);
    return 0;
  }
}

void IpcThread::run() { sd_event_loop(event_); }

}  // namespace zen
