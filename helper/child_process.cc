#include "helper/child_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "linux/quiet_spawn.h"

namespace zen::helper {
namespace {

// Keeps what the tail of a diagnostic needs, not a whole apt log.
constexpr off_t kOutputTail = 4096;

struct Running {
  sd_event_source* source = nullptr;
  int outputFd = -1;
  ChildDone done;
};

std::string tailOf(int fd) {
  const off_t size = lseek(fd, 0, SEEK_END);
  if (size <= 0) return "";
  const off_t from = size > kOutputTail ? size - kOutputTail : 0;
  std::string out(static_cast<size_t>(size - from), '\0');
  const ssize_t n = pread(fd, out.data(), out.size(), from);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
    out.pop_back();
  }
  return out;
}

int onExit(sd_event_source* source, const siginfo_t* info, void* userdata) {
  std::unique_ptr<Running> running(static_cast<Running*>(userdata));
  ChildResult result;
  result.exitStatus = info->si_code == CLD_EXITED ? info->si_status : -1;
  result.output = tailOf(running->outputFd);
  sd_event_source_unref(source);
  running->done(std::move(result));
  return 0;
}

}  // namespace

void runChild(sd_event* event, const std::vector<std::string>& argv,
              const std::vector<std::string>& env, int outputFd,
              ChildDone done) {
  // Nothing of the helper's (its bus, its caller's files) goes along.
  pid_t pid = -1;
  const int r = spawnQuiet(argv, env, outputFd, &pid);
  if (r != 0) {
    done(ChildResult{-1, std::string("cannot start ") + argv[0]});
    return;
  }
  auto* running = new Running{nullptr, outputFd, std::move(done)};
  if (sd_event_add_child(event, &running->source, pid, WEXITED, onExit,
                         running) < 0) {
    // Without a source the loop cannot hear it end: wait here instead.
    int status = 0;
    waitpid(pid, &status, 0);
    std::unique_ptr<Running> owned(running);
    owned->done(ChildResult{WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                            tailOf(outputFd)});
  }
}

}  // namespace zen::helper
