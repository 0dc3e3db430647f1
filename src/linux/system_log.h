// SystemLog: standard output for the lines the system prints there, syslog(3)
// (and so journald) for the rest. Any thread; each line is written whole.
#pragma once

#include <mutex>

#include "platform/log.h"

namespace zen {

class SystemLog final : public Log {
 public:
  // `identity` names the process in the system log.
  explicit SystemLog(const char* identity);
  ~SystemLog() override;

  void standardOutput(std::string_view line) override;
  void systemLog(std::string_view line) override;

 private:
  std::mutex stdoutMutex_;
};

}  // namespace zen
