#include "packet_tunnel/loop_mailbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace zen {

LoopMailbox::LoopMailbox(sd_event* event) : event_(event) {}

LoopMailbox::~LoopMailbox() {
  source_.reset();
  if (fd_ >= 0) close(fd_);
}

int LoopMailbox::start() {
  fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd_ < 0) return -errno;
  sd_event_source* source = nullptr;
  const int r = sd_event_add_io(event_, &source, fd_, EPOLLIN,
                                &LoopMailbox::onReady, this);
  source_.reset(source);
  return r;
}

void LoopMailbox::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  // Only fails when the counter is full, and then the loop is woken anyway.
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(fd_, &one, sizeof one);
}

int LoopMailbox::onReady(sd_event_source*, int fd, uint32_t, void* userdata) {
  auto* self = static_cast<LoopMailbox*>(userdata);
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = read(fd, &count, sizeof count);
  std::deque<Task> ready;
  {
    std::lock_guard lock(self->mutex_);
    ready.swap(self->tasks_);
  }
  // Outside the lock: a task may post again.
  for (Task& task : ready) task();
  return 0;
}

}  // namespace zen
