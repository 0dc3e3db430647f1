// 10,000 calls pending at once: the memory each holds while it waits (the
// helper never answers), and that each is answered at its deadline and not
// before. Virtual time; the figures are counters, not timings.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <memory>

#include "engine/engine_messenger.h"
#include "engine/method_codec.h"
#include "engine/plugin_registrar.h"
#include "testing/fake_platform.h"
#include "vpn_channel/vpn_plugin.h"

namespace zen {
namespace {

using namespace std::chrono_literals;

size_t heapInUse() { return mallinfo2().uordblks; }

void BM_TenThousandPendingStatusCalls(benchmark::State& state) {
  constexpr int kCalls = 10000;
  for (auto _ : state) {
    testing::TestPlatform fakes;
    fakes.fileManager.existing.insert(kHelperInstalledPath);
    engine::EngineMessenger messenger(fakes.mainQueue);
    engine::EnginePluginRegistry registry(messenger);
    auto plugin = std::make_shared<VPNPlugin>(fakes.platform());
    VPNPlugin::registerInstance(plugin,
                                registry.registrarForPlugin(kVPNChannelName));
    const auto call =
        engine::StandardMethodCodec::encodeMethodCall({"get_status", {}});
    int answered = 0;
    // The first call makes the connection; the rest is the calls' own cost.
    messenger.deliverFromInterface(kVPNChannelName, call,
                                   [&](std::vector<uint8_t>) { ++answered; });
    const size_t before = heapInUse();
    for (int i = 0; i < kCalls; ++i) {
      messenger.deliverFromInterface(kVPNChannelName, call,
                                     [&](std::vector<uint8_t>) { ++answered; });
    }
    const size_t during = heapInUse();
    fakes.mainQueue.advance(999ms);
    const int early = answered;
    fakes.mainQueue.advance(1ms);  // the 1 s deadline
    state.counters["bytes_per_pending_call"] =
        static_cast<double>(during - before) / kCalls;
    state.counters["answered_before_deadline"] = early;
    state.counters["answered_at_deadline"] = answered - early;
  }
}
BENCHMARK(BM_TenThousandPendingStatusCalls)->Iterations(1);

}  // namespace
}  // namespace zen

BENCHMARK_MAIN();
