// ProcessInfo: facts about the running process. Any thread.
#pragma once

#include <cstdint>

namespace zen {

class ProcessInfo {
 public:
  virtual ~ProcessInfo() = default;
  virtual int32_t processIdentifier() const = 0;
};

}  // namespace zen
