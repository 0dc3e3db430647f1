#include "helper/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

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
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
  posix_spawn_file_actions_adddup2(&actions, outputFd, 2);
  // Nothing of the helper's (its bus, its caller's files) goes along.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int r = posix_spawn(&pid, args[0], &actions, &attributes, args.data(),
                            envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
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
