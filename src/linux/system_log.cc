#include "linux/system_log.h"

#include <syslog.h>

#include <cstdio>

#include "linux/crash_handler.h"

namespace zen {

SystemLog::SystemLog(const char* identity) {
  // LOG_PERROR mirrors each line on standard error for a person at a terminal.
  ::openlog(identity, LOG_PID | LOG_PERROR, LOG_USER);
}

SystemLog::~SystemLog() { ::closelog(); }

void SystemLog::standardOutput(std::string_view line) {
  std::lock_guard lock(stdoutMutex_);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void SystemLog::systemLog(std::string_view line) {
  CrashHandler::recordLogLine(line);
  ::syslog(LOG_NOTICE, "%.*s", static_cast<int>(line.size()), line.data());
}

}  // namespace zen
