// A process's descriptor (pidfd), opened and signalled through the system
// calls: Debian 12's C library declares its wrappers without C linkage for
// C++. Any thread.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace zen {

// A descriptor of the process `pid` (close-on-exec), or -1 with errno set.
inline int openPidfd(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Sends `signal` to the process of `pidfd`, never to one that reused its
// pid; 0, or -1 with errno set.
inline int signalPidfd(int pidfd, int signal) {
  return static_cast<int>(
      syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

}  // namespace zen
