// Small pieces shared by the handlers that call the helper or the tunnel
// manager: answers under a call's guard. Main queue.
#pragma once

#include <string>
#include <utility>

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

}  // namespace zen
