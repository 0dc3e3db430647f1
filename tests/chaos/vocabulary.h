// The answers each VPN and update channel method may give and how long it
// may take, per back-end: what the chaos tests hold every call to.
#pragma once

#include <chrono>
#include <string>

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

}  // namespace zen::chaos
