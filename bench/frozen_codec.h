// The standard codec as it was before the flat-list work: the codec
// benchmark's baseline, run beside today's codec. Any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/encodable_value.h"

namespace zen::bench::frozen {

std::vector<uint8_t> encodeSuccessEnvelope(const engine::EncodableValue& value);
// True when `bytes` is a success envelope whose value decoded into `out`.
bool decodeSuccessEnvelope(std::span<const uint8_t> bytes,
                           engine::EncodableValue& out);

}  // namespace zen::bench::frozen
