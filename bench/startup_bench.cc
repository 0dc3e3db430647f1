// The headless host from process start to its first answer, and its resident
// memory then, against starting `cat` and getting one line back through it,
// in the same run. The figure to read is the ratio; the memory is absolute.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Starts `program`, writes `line` to it and waits for its first line back.
// Returns the child's pid (still running) and fills `rssKiB`.
pid_t startAndAsk(const std::string& program, const char* line, long* rssKiB) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  [[maybe_unused]] ssize_t w = write(in[1], line, std::strlen(line));
  char c = 0;
  while (read(out[0], &c, 1) == 1 && c != '\n') {
  }
  if (rssKiB) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
      if (key == "VmRSS:") {
        status >> *rssKiB;
        break;
      }
    }
  }
  close(in[1]);
  close(out[0]);
  return pid;
}

void finish(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

void BM_HeadlessHostFirstAnswer(benchmark::State& state) {
  // A sandbox with no bus: nothing reaches the real system.
  setenv("ZENTRIO_ROOT", "/nonexistent-zentrio-root", 1);
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  // Another build of it (an older one, to compare) when ZEN_HEADLESS_HOST
  // names one.
  const char* other = std::getenv("ZEN_HEADLESS_HOST");
  const std::string host =
      other ? other : std::string(ZEN_BUNDLE_DIR) + "/bin/zentrio-host";
  long rss = 0;
  for (auto _ : state) {
    finish(startAndAsk(host, "get_tunnel_version\n", &rss));
  }
  state.counters["rss_kib"] = static_cast<double>(rss);
}
BENCHMARK(BM_HeadlessHostFirstAnswer)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_CatFirstLine(benchmark::State& state) {
  long rss = 0;
  for (auto _ : state) {
    finish(startAndAsk("/bin/cat", "hello\n", &rss));
  }
  state.counters["rss_kib"] = static_cast<double>(rss);
}
BENCHMARK(BM_CatFirstLine)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
