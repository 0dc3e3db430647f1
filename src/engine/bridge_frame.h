// BridgeFrame: one message between the host and an interface outside the
// engine's own process boundary (the window's script bridge, the remote
// bridge), as one standard-codec list:
//   interface to host, a call:   [0, id, channel, message]
//   host to interface, a reply:  [1, id, reply]
//   host to interface, a call:   [2, id, channel, message]
//   interface to host, a reply:  [3, id, reply]
// `id` is an int chosen by the caller and echoed; `message` and `reply` are
// uint8 lists holding the channel's own bytes (the empty list: not
// implemented). Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zen::engine {

// The largest frame either interface may send (the window and the remote
// bridge alike); a larger one is dropped.
inline constexpr size_t kMaxBridgeFrame = 1 << 20;

enum class FrameKind : int32_t {
  kInterfaceCall = 0,
  kHostReply = 1,
  kHostCall = 2,
  kInterfaceReply = 3,
};

struct BridgeFrame {
  FrameKind kind = FrameKind::kInterfaceCall;
  int64_t id = 0;
  std::string channel;         // calls only
  std::vector<uint8_t> bytes;  // the message, or the reply
  friend bool operator==(const BridgeFrame&, const BridgeFrame&) = default;
};

std::vector<uint8_t> encodeFrame(const BridgeFrame& frame);
// None for bytes that are not exactly one frame of a known kind.
std::optional<BridgeFrame> decodeFrame(std::span<const uint8_t> bytes);

}  // namespace zen::engine
