// SystemWallClock: the machine's calendar time. Any thread.
#pragma once

#include <chrono>

#include "platform/wall_clock.h"

namespace zen {

class SystemWallClock final : public WallClock {
 public:
  int64_t nowMs() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

}  // namespace zen
