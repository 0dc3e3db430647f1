// kHangLimitMs: how long any wait of the UI tests may last before it counts
// as a hang. The end of such a wait is how an event that never came is
// told, never how one that came is; so it is generous: a window host on a
// machine running 30 busy loops beside a full test run may take tens of
// seconds over a start. Any thread.
#pragma once

namespace zen::testing {

inline constexpr int kHangLimitMs = 120000;

}  // namespace zen::testing
