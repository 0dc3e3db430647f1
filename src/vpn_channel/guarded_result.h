// The helper link's connection error, answered under a call's guard.
// Main queue.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/guarded_result.h"
#include "platform/frozen_names.h"

namespace zen {

using engine::GuardedResult;
using engine::guardResult;
using engine::SharedResult;

inline constexpr auto& kXpcConnectionError = frozen::kConnectionErrorCode;

// Answers `result` under its guard with "xpc_connection_error" and `message`,
// or with `fallback` when the caller gives one.
inline void reportConnectionError(
    const std::string& message, GuardedResult& result,
    std::optional<engine::EncodableValue> fallback = std::nullopt) {
  result.claim([&](engine::MethodResult& r) {
    if (fallback) {
      r.success(std::move(*fallback));
    } else {
      r.error(kXpcConnectionError, message);
    }
  });
}

}  // namespace zen
