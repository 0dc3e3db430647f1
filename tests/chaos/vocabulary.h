// What the chaos tests send and hold every call to: the calls, the answers
// each VPN and update channel method may give and how long it may take, per
// back-end; and which seeds a run covers. Test thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/method_call.h"

namespace zen::chaos {

using Ms = std::chrono::milliseconds;

struct Call {
  std::string method;
  bool update = false;
};

// The longest `call` may take before its answer on the given back-end.
Ms deadline(const Call& call, bool extension);

// Whether `reply` belongs to the answers `call` may have.
bool inVocabulary(const Call& call, const engine::MethodReply& reply,
                  bool extension);

// The VPN channel calls a schedule picks from: every method, some with
// arguments missing, and one the channel does not know.
const std::vector<std::pair<const char*, engine::EncodableValue>>& vpnCalls();

// The reply in an answer's bytes; none means not implemented.
engine::MethodReply replyFrom(const std::vector<uint8_t>& bytes);

// The seeds to run: `count` from 1, or the one in `replayVariable`.
struct Seeds {
  uint64_t first = 1;
  uint64_t count = 0;
};
Seeds seedsFromEnvironment(const char* countVariable,
                           const char* replayVariable, uint64_t count);

}  // namespace zen::chaos
