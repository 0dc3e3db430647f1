// LinuxProcessInfo: the running process's facts, from the kernel. Any thread.
#pragma once

#include <unistd.h>

#include "platform/process_info.h"

namespace zen {

class LinuxProcessInfo final : public ProcessInfo {
 public:
  int32_t processIdentifier() const override {
    return static_cast<int32_t>(getpid());
  }
};

}  // namespace zen
