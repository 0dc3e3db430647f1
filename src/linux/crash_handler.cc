#include "linux/crash_handler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

namespace zen {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS};
constexpr size_t kMaxFrames = 64;
constexpr size_t kAltStackBytes = size_t{64} * 1024;

// All of it static: the handler may not allocate.
char reportPath[PATH_MAX];
char partialPath[PATH_MAX];
char buildLine[256];

struct LogRing {
  std::mutex mutex;  // writers only; the handler reads without it
  std::array<std::array<char, CrashHandler::kLogLineBytes + 1>,
             CrashHandler::kLogLines>
      lines{};
  std::atomic<size_t> next{0};
};
LogRing logRing;

std::atomic<bool> installed{false};
std::atomic_flag reporting = ATOMIC_FLAG_INIT;

void put(int fd, const char* text) { (void)!write(fd, text, strlen(text)); }

void putNumber(int fd, unsigned long long value, int base = 10) {
  char digits[32];
  size_t at = sizeof digits;
  digits[--at] = '\0';
  do {
    digits[--at] = "0123456789abcdef"[value % base];
    value /= base;
  } while (value != 0 && at > 0);
  put(fd, digits + at);
}

const char* signalName(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    case SIGSYS:
      return "SIGSYS";
    default:
      return "?";
  }
}

void writeReport(int signal, const siginfo_t* info) {
  const int fd = open(
      partialPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  put(fd, "zentrio crash report\nsignal: ");
  putNumber(fd, static_cast<unsigned>(signal));
  put(fd, " (");
  put(fd, signalName(signal));
  put(fd, ")\ncode: ");
  const int code = info ? info->si_code : 0;
  if (code < 0) put(fd, "-");
  putNumber(fd, static_cast<unsigned>(code < 0 ? -code : code));
  if (info && (signal == SIGSEGV || signal == SIGBUS)) {
    put(fd, "\naddress: 0x");
    putNumber(fd, reinterpret_cast<uintptr_t>(info->si_addr), 16);
  }
  put(fd, "\n");
  put(fd, buildLine);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  put(fd, "time: ");
  putNumber(fd, static_cast<unsigned long long>(now.tv_sec));
  put(fd, "\npid: ");
  putNumber(fd, static_cast<unsigned>(getpid()));
  put(fd, "\nstack:\n");
  void* frames[kMaxFrames];
  const int count = backtrace(frames, static_cast<int>(kMaxFrames));
  // Writes straight to the file, without allocating.
  backtrace_symbols_fd(frames, count, fd);
  put(fd, "log:\n");
  const size_t next = logRing.next.load(std::memory_order_acquire);
  const size_t first =
      next > CrashHandler::kLogLines ? next - CrashHandler::kLogLines : 0;
  for (size_t i = first; i < next; ++i) {
    const auto& line = logRing.lines[i % CrashHandler::kLogLines];
    (void)!write(fd, line.data(), strnlen(line.data(), line.size()));
    put(fd, "\n");
  }
  fsync(fd);
  close(fd);
  rename(partialPath, reportPath);
}

std::atomic<bool> reportWritten{false};

void onFatalSignal(int signal, siginfo_t* info, void*) {
  if (!reporting.test_and_set()) {
    writeReport(signal, info);
    reportWritten = true;
  } else {
    // A second thread crashing at once waits, at most two seconds, for the
    // first to finish its report before the process ends; a crash while
    // reporting (the same thread) only ends.
    for (int i = 0; i < 200 && !reportWritten; ++i) {
      const timespec tenMs{0, 10'000'000};
      nanosleep(&tenMs, nullptr);
    }
  }
  // Ends the process as the signal would have, core dump included: the
  // signal stays blocked until the handler returns, then comes again.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  if (info == nullptr || info->si_code <= 0) raise(signal);
}

bool makeOwnerOnlyFolder(const std::string& folder) {
  std::string path;
  size_t at = 0;
  while (at != std::string::npos) {
    at = folder.find('/', at + 1);
    path = folder.substr(0, at);
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat info {};
  return lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         info.st_uid == geteuid() && chmod(folder.c_str(), 0700) == 0;
}

void copyText(char* to, size_t size, std::string_view text) {
  const size_t length = std::min(text.size(), size - 1);
  std::memcpy(to, text.data(), length);
  to[length] = '\0';
}

}  // namespace

bool CrashHandler::install(const std::string& folder, std::string_view build) {
  if (folder.empty() || folder.front() != '/' || installed.exchange(true)) {
    return false;
  }
  if (!makeOwnerOnlyFolder(folder)) {
    installed = false;
    return false;
  }
  const std::string name = folder + "/crash-" + std::to_string(time(nullptr)) +
                           "-" + std::to_string(getpid()) + ".report";
  copyText(reportPath, sizeof reportPath, name);
  copyText(partialPath, sizeof partialPath, name + ".partial");
  copyText(buildLine, sizeof buildLine,
           "build: " + std::string(build.substr(0, 200)) + "\n");
  // The first backtrace() loads the unwinder, which allocates: not in the
  // handler.
  void* warmUp[1];
  backtrace(warmUp, 1);
  // A stack overflow leaves no stack for the handler on the main thread.
  static char altStack[kAltStackBytes];
  stack_t stack{};
  stack.ss_sp = altStack;
  stack.ss_size = sizeof altStack;
  sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_sigaction = &onFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal : kSignals) sigaction(signal, &action, nullptr);
  return true;
}

void CrashHandler::recordLogLine(std::string_view line) {
  std::lock_guard lock(logRing.mutex);
  const size_t at = logRing.next.load(std::memory_order_relaxed);
  auto& slot = logRing.lines[at % kLogLines];
  // A line is one line in the report.
  const size_t length = std::min(line.size(), kLogLineBytes);
  for (size_t i = 0; i < length; ++i) {
    slot[i] = line[i] == '\n' || line[i] == '\r' ? ' ' : line[i];
  }
  slot[length] = '\0';
  logRing.next.store(at + 1, std::memory_order_release);
}

bool CrashHandler::isReportName(std::string_view name) {
  constexpr std::string_view kPrefix = "crash-", kSuffix = ".report";
  if (name.size() <= kPrefix.size() + kSuffix.size() ||
      name.substr(0, kPrefix.size()) != kPrefix ||
      name.substr(name.size() - kSuffix.size()) != kSuffix) {
    return false;
  }
  const auto middle = name.substr(
      kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  size_t dashes = 0;
  for (char c : middle) {
    if (c == '-') {
      ++dashes;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  // "<seconds>-<pid>" for a crash, "<seconds>-<pid>-<n>" for a kept error.
  return (dashes == 1 || dashes == 2) && middle.front() != '-' &&
         middle.back() != '-' && middle.find("--") == std::string_view::npos;
}

}  // namespace zen
