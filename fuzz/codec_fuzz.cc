// The standard codec (also with a generated API's own types), the method
// codec and bridge frames on any bytes: no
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
  // With a generated API's own types accepted: the same holds, and what the
  // standard codec accepts decodes to the same value (compared as bytes: a
  // NaN is not equal to itself).
  auto custom = StandardMessageCodec::decodeMessage(
      bytes, StandardMessageCodec::CustomTypes::kAccepted);
  if (value.ok() && (!custom.ok() ||
                     StandardMessageCodec::encodeMessage(custom.value()) !=
                         StandardMessageCodec::encodeMessage(value.value()))) {
    std::abort();
  }
  if (custom.ok()) {
    const auto encoded = StandardMessageCodec::encodeMessage(custom.value());
    auto again = StandardMessageCodec::decodeMessage(
        encoded, StandardMessageCodec::CustomTypes::kAccepted);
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
