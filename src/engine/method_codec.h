// The engine's standard method codec: method calls and reply envelopes on top
// of the standard message codec. Stateless; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/method_call.h"
#include "engine/standard_codec.h"

namespace zen::engine {

class StandardMethodCodec {
 public:
  static std::vector<uint8_t> encodeMethodCall(const MethodCall& call);
  static DecodeResult<MethodCall> decodeMethodCall(
      std::span<const uint8_t> bytes);

  static std::vector<uint8_t> encodeSuccessEnvelope(
      const EncodableValue& result);
  static std::vector<uint8_t> encodeErrorEnvelope(const MethodError& error);
  // The empty reply; kept as a function so callers say what they mean.
  static std::vector<uint8_t> encodeNotImplemented() { return {}; }
  static std::vector<uint8_t> encodeReply(const MethodReply& reply);

  // Empty bytes decode as not-implemented.
  static DecodeResult<MethodReply> decodeEnvelope(
      std::span<const uint8_t> bytes);
};

}  // namespace zen::engine
