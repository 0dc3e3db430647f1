// The wire between the host's tunnel supervisor and the provider process,
// over one stream socket of a socketpair. Each frame is a 4-byte big-endian
// length, then that many bytes: a kind byte and its payload.
//   host -> provider  'S' start: the start options as one JSON object
//                     'M' message: 4-byte id, then the message bytes
//                     'X' stop
//   provider -> host  'T' status: one byte, the new status (0 to 5)
//                     'R' reply: 4-byte id, 1 byte "has bytes", the bytes
// Pure functions and a reader; any thread, one reader per stream.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zen::provider_wire {

enum class Kind : uint8_t {
  kStart = 'S',
  kMessage = 'M',
  kStop = 'X',
  kStatus = 'T',
  kReply = 'R',
};

// A frame larger than this is a broken peer, not a message.
inline constexpr uint32_t kMaxFrame = 4u << 20;

struct Frame {
  Kind kind;
  std::vector<uint8_t> payload;
};

std::vector<uint8_t> encode(Kind kind, std::span<const uint8_t> payload = {});
std::vector<uint8_t> encodeMessage(uint32_t id,
                                   std::span<const uint8_t> message);
std::vector<uint8_t> encodeReply(
    uint32_t id, const std::optional<std::vector<uint8_t>>& reply);
std::vector<uint8_t> encodeStatus(int status);

// A message or reply payload split into its id and the rest.
struct Addressed {
  uint32_t id;
  std::span<const uint8_t> rest;
};
std::optional<Addressed> splitId(std::span<const uint8_t> payload);
// A reply payload: its id and its bytes or none. None when malformed.
std::optional<std::pair<uint32_t, std::optional<std::vector<uint8_t>>>>
decodeReply(std::span<const uint8_t> payload);

// Cuts a byte stream into frames.
class FrameReader {
 public:
  void append(std::span<const uint8_t> bytes);
  // The next whole frame, if one is there. Sets broken() on a frame that is
  // empty or too large; nothing more comes out after that.
  std::optional<Frame> next();
  bool broken() const { return broken_; }

 private:
  std::vector<uint8_t> buffer_;
  size_t offset_ = 0;
  bool broken_ = false;
};

}  // namespace zen::provider_wire
