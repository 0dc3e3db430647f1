// CrashHandler: leaves a report when the process dies of a fatal signal
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS): the signal, the build,
// the stack and the last lines the process logged. Everything the handler
// touches is prepared by install(), so the handler itself makes only
// async-signal-safe calls. install() once, from the main thread (whose
// stack overflow it also reports, on a stack of its own); recordLogLine()
// from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zen {

class CrashHandler {
 public:
  // How many of the last log lines a report keeps, and how much of each.
  static constexpr size_t kLogLines = 32;
  static constexpr size_t kLogLineBytes = 240;

  // Reports go to `folder` (made, owner-only) as
  // "crash-<seconds>-<pid>.report", written aside and renamed into place so
  // that a reader never sees half of one. `build` names the build in it.
  // False when the folder cannot be made; nothing is installed then.
  static bool install(const std::string& folder, std::string_view build);

  // Keeps `line` for the next report. Only the system log's lines, which
  // carry no secrets by the log's own rule: never standard output, where
  // the interface's own text goes.
  static void recordLogLine(std::string_view line);

  // The file name pattern of a finished report: "crash-<seconds>-<pid>",
  // with "-<n>" for the errors a run kept, then ".report".
  static bool isReportName(std::string_view name);
};

}  // namespace zen
