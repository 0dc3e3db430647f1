// WallClock: the calendar time, for what must happen at a date (a
// scheduled notice), not after a delay. Any thread.
#pragma once

#include <cstdint>

namespace zen {

class WallClock {
 public:
  virtual ~WallClock() = default;
  // Milliseconds since 1970-01-01T00:00:00Z.
  virtual int64_t nowMs() const = 0;
};

}  // namespace zen
