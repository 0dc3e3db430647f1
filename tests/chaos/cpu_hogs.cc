#include "tests/chaos/cpu_hogs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

namespace zen::testing {

CpuHogs::CpuHogs(unsigned perCore) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < perCore * cores; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() == 1) _exit(0);
      for (;;) {
      }
    }
    if (pid > 0) pids_.push_back(pid);
  }
}

CpuHogs::~CpuHogs() {
  for (pid_t pid : pids_) kill(pid, SIGKILL);
  for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
}

namespace {

// The whole run under load, as ZEN_CPU_HOGS (hogs per core) asks.
class LoadEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* perCore = std::getenv("ZEN_CPU_HOGS");
    if (!perCore || std::atoi(perCore) <= 0) return;
    hogs_ = std::make_unique<CpuHogs>(std::atoi(perCore));
    std::printf("beside %zu CPU hogs\n", hogs_->count());
  }
  void TearDown() override { hogs_.reset(); }

 private:
  std::unique_ptr<CpuHogs> hogs_;
};

[[maybe_unused]] ::testing::Environment* const kLoad =
    ::testing::AddGlobalTestEnvironment(new LoadEnvironment);

}  // namespace
}  // namespace zen::testing
