// A helper call end to end as the window makes it: "get_status" delivered to
// the in-process messenger on the main context, the VPN channel, the helper
// proxy, the sd-bus adapter (served from that same context), the bus, the
// real helper, and the encoded answer back on the main context. Against a raw
// synchronous sd-bus "GetStatus" to the same helper on the same private bus,
// from the same thread, in the same run. The figure to read is the ratio.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "engine/method_codec.h"
#include "linux/glib_main_queue.h"
#include "linux/sdbus_connection.h"
#include "tests/integration/helper_host.h"
#include "tests/integration/private_bus.h"
#include "vpn_channel/vpn_plugin.h"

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

std::string newRoot() {
  char pattern[] = "/tmp/zen-bench-root-XXXXXX";
  return mkdtemp(pattern);
}

GMainContext* newDefaultContext() {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  return context;
}

// The host's main context on the benchmark thread, with the helper
// back-end's real adapters; the helper installed into a sandbox root whose
// bus activates it.
class Host {
 public:
  Host()
      : context_(newDefaultContext()),
        queue_(context_),
        root_(newRoot()),
        bus_("", {}, root_),
        host_(queue_, bus_.address(), root_) {
    // The first call installs the helper and opens the link.
    while (!getStatus()) {
    }
  }
  ~Host() { std::filesystem::remove_all(root_); }

  // One "get_status" from the interface, answered on this thread; whether it
  // carried a value.
  bool getStatus() {
    std::optional<std::vector<uint8_t>> answer;
    host_.messenger().deliverFromInterface(
        kVPNChannelName, call_,
        [&answer](std::vector<uint8_t> bytes) { answer = std::move(bytes); });
    while (!answer) g_main_context_iteration(context_, TRUE);
    auto reply = engine::StandardMethodCodec::decodeEnvelope(*answer);
    if (!reply.ok()) return false;
    const auto* value = std::get_if<engine::EncodableValue>(&reply.value());
    return value && !value->isNull();
  }

  const std::string& busAddress() const { return bus_.address(); }
  GLibMainQueue& queue() { return queue_; }
  GMainContext* context() const { return context_; }

 private:
  GMainContext* context_;
  GLibMainQueue queue_;
  std::string root_;
  testing::PrivateBus bus_;
  testing::HelperHost host_;
  const std::vector<uint8_t> call_ =
      engine::StandardMethodCodec::encodeMethodCall({"get_status", {}});
};

Host& host() {
  // Destroyed at exit, which ends the bus and the helper it started.
  static Host instance;
  return instance;
}

void BM_ChannelGetStatus(benchmark::State& state) {
  Host& h = host();
  Latencies latencies(state);
  for (auto _ : state) {
    latencies.time([&] { benchmark::DoNotOptimize(h.getStatus()); });
  }
}
BENCHMARK(BM_ChannelGetStatus)->UseRealTime();

void BM_RawSdBusGetStatus(benchmark::State& state) {
  sd_bus* raw = nullptr;
  sd_bus_new(&raw);
  sd_bus_set_address(raw, host().busAddress().c_str());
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

// The sd-bus adapter alone, called from the main context as the channel
// calls it: where the channel's time goes.
void BM_AdapterGetStatus(benchmark::State& state) {
  SdBusConnectionFactory factory(host().queue(), host().busAddress(), getuid());
  auto connection =
      factory.makeConnection("com.zentrio.mac.helper", true, {[] {}, nullptr});
  auto proxy = connection->remoteObjectProxy(nullptr);
  GMainContext* context = host().context();
  Latencies latencies(state);
  for (auto _ : state) {
    latencies.time([&] {
      std::optional<bool> answer;
      proxy->getStatus([&](bool up) { answer = up; });
      while (!answer) g_main_context_iteration(context, TRUE);
      benchmark::DoNotOptimize(*answer);
    });
  }
}
BENCHMARK(BM_AdapterGetStatus)->UseRealTime();

// Two CPU-bound processes on the machine while `body` runs.
template <typename F>
void underLoad(F body) {
  std::vector<pid_t> spinners;
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      unsigned long n = 0;
      for (;;) benchmark::DoNotOptimize(++n);
    }
    spinners.push_back(pid);
  }
  body();
  for (pid_t pid : spinners) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

// The end-to-end call and its raw baseline while two CPU-bound processes
// compete for the cores; the figure to read is the channel's p99.
void BM_ChannelGetStatusUnderLoad(benchmark::State& state) {
  host();  // started before the load
  underLoad([&] { BM_ChannelGetStatus(state); });
}
BENCHMARK(BM_ChannelGetStatusUnderLoad)->UseRealTime();

void BM_RawSdBusGetStatusUnderLoad(benchmark::State& state) {
  host();
  underLoad([&] { BM_RawSdBusGetStatus(state); });
}
BENCHMARK(BM_RawSdBusGetStatusUnderLoad)->UseRealTime();

}  // namespace
}  // namespace zen

BENCHMARK_MAIN();
