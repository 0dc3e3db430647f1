// The quit path of the VPN channel: on the helper back-end the tunnel is
// marked off and the helper asked to exit, and termination waits for its
// answer, bounded. Called once, on the main thread, as the process ends.
#pragma once

#include <chrono>

namespace zen {

class VPNPlugin;

inline constexpr std::chrono::seconds kQuitWait{15};

// Blocks the calling (main) thread until the helper answered the exit
// request or `wait` passed. True when the answer came in time. Nothing on
// this path waits for the main queue, which is blocked.
bool runQuitHandler(VPNPlugin& plugin,
                    std::chrono::milliseconds wait = kQuitWait);

}  // namespace zen
