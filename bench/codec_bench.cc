// Encode + decode of the messages the host sees most: a "set_hive" call and a
// 1,000-element list. Each has a baseline run in the same process: the same
// data through nlohmann-json's dump and parse, a widely used serializer, so
// the figure to read is the ratio, not the absolute time.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "engine/method_codec.h"

namespace zen::engine {
namespace {

MethodCall setHiveCall() {
  return {"set_hive", EncodableMap{{"ip", "203.0.113.10"},
                                   {"port", "443"},
                                   {"hive", "eu-west-2"},
                                   {"dnsProtocol", "tls"},
                                   {"uploadSpeedLimit", "6400"},
                                   {"downloadSpeedLimit", "0"},
                                   {"ipv6Enable", "off"}}};
}

void BM_SetHiveCallRoundTrip(benchmark::State& state) {
  const MethodCall call = setHiveCall();
  for (auto _ : state) {
    auto bytes = StandardMethodCodec::encodeMethodCall(call);
    auto decoded = StandardMethodCodec::decodeMethodCall(bytes);
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_SetHiveCallRoundTrip);

void BM_SetHiveCallRoundTripJsonBaseline(benchmark::State& state) {
  const nlohmann::json call = {{"method", "set_hive"},
                               {"args",
                                {{"ip", "203.0.113.10"},
                                 {"port", "443"},
                                 {"hive", "eu-west-2"},
                                 {"dnsProtocol", "tls"},
                                 {"uploadSpeedLimit", "6400"},
                                 {"downloadSpeedLimit", "0"},
                                 {"ipv6Enable", "off"}}}};
  for (auto _ : state) {
    auto text = call.dump();
    auto decoded = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_SetHiveCallRoundTripJsonBaseline);

void BM_ThousandElementListRoundTrip(benchmark::State& state) {
  EncodableList list;
  for (int i = 0; i < 1000; ++i) {
    list.push_back(i % 2 ? EncodableValue(int32_t{i})
                         : EncodableValue("item " + std::to_string(i)));
  }
  const EncodableValue value(std::move(list));
  for (auto _ : state) {
    auto bytes = StandardMessageCodec::encodeMessage(value);
    auto decoded = StandardMessageCodec::decodeMessage(bytes);
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_ThousandElementListRoundTrip);

void BM_ThousandElementListRoundTripJsonBaseline(benchmark::State& state) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < 1000; ++i) {
    if (i % 2) {
      list.push_back(i);
    } else {
      list.push_back("item " + std::to_string(i));
    }
  }
  for (auto _ : state) {
    auto text = list.dump();
    auto decoded = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_ThousandElementListRoundTripJsonBaseline);

}  // namespace
}  // namespace zen::engine

BENCHMARK_MAIN();
