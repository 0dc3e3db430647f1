// Small pieces shared by the handlers that call the helper: answers under a
// call's guard, and completions that hop to the main queue first. Main queue.
#pragma once

#include <string>
#include <utility>

#include "platform/main_queue.h"
#include "vpn_channel/guarded_result.h"

namespace zen {

// The answers of "access", "on" and "repair_network" when the helper cannot
// be reached, and when it does not answer in time.
inline constexpr char kHelperUnreachable[] = "1000";
inline constexpr char kNoReplyInTime[] = "3000";

inline void answerText(GuardedResult& call, const std::string& text) {
  call.claim([&](engine::MethodResult& r) { r.success(text); });
}

inline void answerNothing(GuardedResult& call) {
  call.claim([](engine::MethodResult& r) { r.success(); });
}

// Runs `step(args...)` as a main-queue task of its own, for the tunnel
// manager's completions, which may arrive on another thread. (The helper's
// replies need none: its connection delivers them on the main queue.) Each
// run posts its own copy of `step`.
template <typename F>
auto onMainQueue(MainQueue* mainQueue, F step) {
  return [mainQueue, step = std::move(step)](auto... args) {
    mainQueue->post([step, args...]() mutable { step(args...); });
  };
}

}  // namespace zen
