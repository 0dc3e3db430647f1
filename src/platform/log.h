// Log: the host's single-line diagnostics. Standard output carries the lines
// the system prints there; the system log carries the rest. Any thread; each
// line is written whole.
#pragma once

#include <string_view>

namespace zen {

class Log {
 public:
  virtual ~Log() = default;
  virtual void standardOutput(std::string_view line) = 0;
  virtual void systemLog(std::string_view line) = 0;
};

}  // namespace zen
