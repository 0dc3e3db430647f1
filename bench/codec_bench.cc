// Encode + decode of the messages the host sees most: a "set_hive" call and a
// 1,000-element list. Each has a baseline run in the same process: the same
// data through nlohmann-json's dump and parse, a widely used serializer, so
// the figure to read is the ratio, not the absolute time.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "bench/frozen_codec.h"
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

// Flat lists in a success envelope, as a channel answers them: today's codec
// against the frozen one (the codec before the flat-list work) in the same
// run. Each iteration encodes the envelope and decodes it again.
EncodableValue int32List() {
  EncodableList list;
  for (int32_t i = 0; i < 1000; ++i) list.emplace_back(i * 7919);
  return EncodableValue(std::move(list));
}

EncodableValue mixedList() {
  EncodableList list;
  for (int i = 0; i < 1000; ++i) {
    list.push_back(i % 2 ? EncodableValue(int32_t{i})
                         : EncodableValue("item " + std::to_string(i)));
  }
  return EncodableValue(std::move(list));
}

template <EncodableValue (*make)()>
void BM_ListEnvelope(benchmark::State& state) {
  const EncodableValue value = make();
  for (auto _ : state) {
    auto bytes = StandardMethodCodec::encodeSuccessEnvelope(value);
    auto decoded = StandardMethodCodec::decodeEnvelope(bytes);
    benchmark::DoNotOptimize(decoded);
  }
}

template <EncodableValue (*make)()>
void BM_ListEnvelopeFrozenBaseline(benchmark::State& state) {
  const EncodableValue value = make();
  for (auto _ : state) {
    auto bytes = bench::frozen::encodeSuccessEnvelope(value);
    EncodableValue decoded;
    if (!bench::frozen::decodeSuccessEnvelope(bytes, decoded)) {
      state.SkipWithError("the frozen codec did not read its own bytes");
    }
    benchmark::DoNotOptimize(decoded);
  }
}

BENCHMARK(BM_ListEnvelope<int32List>)->Name("BM_Int32ListEnvelope");
BENCHMARK(BM_ListEnvelopeFrozenBaseline<int32List>)
    ->Name("BM_Int32ListEnvelopeFrozenBaseline");
BENCHMARK(BM_ListEnvelope<mixedList>)->Name("BM_MixedListEnvelope");
BENCHMARK(BM_ListEnvelopeFrozenBaseline<mixedList>)
    ->Name("BM_MixedListEnvelopeFrozenBaseline");

}  // namespace
}  // namespace zen::engine

BENCHMARK_MAIN();
