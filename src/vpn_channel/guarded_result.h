// GuardedResult: a channel call that several paths race to answer (a reply,
// an error handler, a deadline). The first to claim it answers; the rest do
// nothing. Claimed on the main queue; the guard itself is atomic.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/one_shot_guard.h"
#include "engine/method_result.h"

namespace zen {

inline constexpr char kXpcConnectionError[] = "xpc_connection_error";

class GuardedResult {
 public:
  explicit GuardedResult(engine::MethodResultPtr result)
      : result_(std::move(result)) {}

  // Runs `answer` with the result when this path is the first; returns
  // whether it ran.
  template <typename F>
  bool claim(F&& answer) {
    if (!guard_.trySet()) return false;
    std::forward<F>(answer)(*result_);
    return true;
  }
  bool claimed() const { return guard_.isSet(); }

 private:
  OneShotGuard guard_;
  engine::MethodResultPtr result_;
};

using SharedResult = std::shared_ptr<GuardedResult>;

inline SharedResult guardResult(engine::MethodResultPtr result) {
  return std::make_shared<GuardedResult>(std::move(result));
}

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
