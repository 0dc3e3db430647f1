// GuardedResult: a channel call that several paths race to answer (a reply,
// an error handler, a deadline). The first to claim it answers; the rest do
// nothing. Any thread may claim; the guard is atomic.
#pragma once

#include <memory>
#include <utility>

#include "base/one_shot_guard.h"
#include "engine/method_result.h"

namespace zen::engine {

class GuardedResult {
 public:
  explicit GuardedResult(MethodResultPtr result) : result_(std::move(result)) {}

  // Runs `answer` with the result when this path is the first; returns
  // whether it ran.
  template <typename F>
  bool claim(F&& answer) {
    if (!guard_->trySet()) return false;
    std::forward<F>(answer)(*result_);
    return true;
  }
  bool claimed() const { return guard_->isSet(); }
  // Set once the call is answered: the queue drops the call's deadline then
  // (MainQueue::postDeadline).
  const SharedGuard& answered() const { return guard_; }

 private:
  const SharedGuard guard_ = makeGuard();
  MethodResultPtr result_;
};

using SharedResult = std::shared_ptr<GuardedResult>;

inline SharedResult guardResult(MethodResultPtr result) {
  return std::make_shared<GuardedResult>(std::move(result));
}

}  // namespace zen::engine
