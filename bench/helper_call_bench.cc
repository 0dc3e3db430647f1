// A helper call through the sd-bus connection adapter (main thread -> IPC
// thread -> bus -> real helper -> IPC thread -> main thread) against a raw
// synchronous sd-bus call to the same helper on the same private bus, in the
// same run. The figure to read is the ratio.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <vector>

#include "linux/sdbus_connection.h"
#include "tests/integration/private_bus.h"

namespace zen {
namespace {

// Times each call so that the run also reports its 99th percentile.
class Latencies {
 public:
  explicit Latencies(benchmark::State& state) : state_(state) {}
  ~Latencies() {
    if (samples_.empty()) return;
    std::sort(samples_.begin(), samples_.end());
    state_.counters["p99_us"] = samples_[samples_.size() * 99 / 100] / 1000.0;
  }
  template <typename F>
  void time(F&& call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    samples_.push_back(static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now() - start)
            .count()));
  }

 private:
  benchmark::State& state_;
  std::vector<double> samples_;
};

testing::PrivateBus& bus() {
  // Destroyed at exit, which ends the bus and the helper it started.
  static testing::PrivateBus instance(ZEN_HELPER_EXECUTABLE);
  return instance;
}

void BM_AdapterGetStatus(benchmark::State& state) {
  SdBusConnectionFactory factory(bus().address(), getuid());
  auto connection =
      factory.makeConnection("com.zentrio.mac.helper", true, {[] {}, nullptr});
  auto proxy = connection->remoteObjectProxy(nullptr);
  Latencies latencies(state);
  for (auto _ : state) {
    latencies.time([&] {
      std::promise<bool> answer;
      proxy->getStatus([&](bool up) { answer.set_value(up); });
      benchmark::DoNotOptimize(answer.get_future().get());
    });
  }
}
BENCHMARK(BM_AdapterGetStatus)->UseRealTime();

void BM_RawSdBusGetStatus(benchmark::State& state) {
  sd_bus* raw = nullptr;
  sd_bus_new(&raw);
  sd_bus_set_address(raw, bus().address().c_str());
  sd_bus_set_bus_client(raw, 1);
  sd_bus_start(raw);
  Latencies latencies(state);
  for (auto _ : state) {
    latencies.time([&] {
      sd_bus_message* reply = nullptr;
      int up = 0;
      sd_bus_call_method(raw, "com.zentrio.mac.helper",
                         "/com/zentrio/mac/helper",
                         "com.zentrio.mac.helper.ZENHelperProtocol",
                         "GetStatus", nullptr, &reply, "");
      sd_bus_message_read(reply, "b", &up);
      sd_bus_message_unref(reply);
      benchmark::DoNotOptimize(up);
    });
  }
  sd_bus_flush_close_unref(raw);
}
BENCHMARK(BM_RawSdBusGetStatus)->UseRealTime();

// The adapter's call while two CPU-bound processes compete for the two
// cores; the figure to read is its p99.
void BM_AdapterGetStatusUnderLoad(benchmark::State& state) {
  std::vector<pid_t> spinners;
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      unsigned long n = 0;
      for (;;) benchmark::DoNotOptimize(++n);
    }
    spinners.push_back(pid);
  }
  BM_AdapterGetStatus(state);
  for (pid_t pid : spinners) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}
BENCHMARK(BM_AdapterGetStatusUnderLoad)->UseRealTime();

}  // namespace
}  // namespace zen

BENCHMARK_MAIN();
