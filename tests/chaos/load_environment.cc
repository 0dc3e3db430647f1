// The whole test run beside CPU hogs when ZEN_CPU_HOGS says how many per
// core: linked into a test binary whose suites must hold under load
// (the rig's, whose environment its command line sets).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "tests/chaos/cpu_hogs.h"

namespace zen::testing {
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
