// The standard codec, the method codec and bridge frames on any bytes: no
// crash, no read outside the input, and whatever decodes encodes back to a
// value that decodes the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/bridge_frame.h"
#include "engine/method_codec.h"
#include "engine/standard_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zen::engine;
  const std::span<const uint8_t> bytes(data, size);
  auto value = StandardMessageCodec::decodeMessage(bytes);
  if (value.ok()) {
    const auto encoded = StandardMessageCodec::encodeMessage(value.value());
    auto again = StandardMessageCodec::decodeMessage(encoded);
    if (!again.ok() ||
        StandardMessageCodec::encodeMessage(again.value()) != encoded) {
      std::abort();
    }
  }
  auto call = StandardMethodCodec::decodeMethodCall(bytes);
  if (call.ok()) {
    auto again = StandardMethodCodec::decodeMethodCall(
        StandardMethodCodec::encodeMethodCall(call.value()));
    if (!again.ok() || again.value().method != call.value().method) {
      std::abort();
    }
  }
  (void)StandardMethodCodec::decodeEnvelope(bytes);
  if (auto frame = decodeFrame(bytes)) {
    if (decodeFrame(encodeFrame(*frame)) != frame) std::abort();
  }
  return 0;
}
