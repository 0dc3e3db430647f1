// The wire between a host's tunnel supervisor and the user's provider
// process, over one stream connection to the provider's socket. Each frame
// is a 4-byte big-endian length, then that many bytes: a kind byte and its
// payload.
//   provider -> host  'H' hello, first on every connection: 4-byte wire
//                     version, then one status byte
//                     'T' status: one byte, the new status
//                     'R' reply: 4-byte id, 1 byte "has bytes", the bytes
//   host -> provider  'S' start: the start options as one JSON object
//                     'M' message: 4-byte id, then the message bytes
//                     'X' stop
// The framing, the hello and 'X' never change: a host that meets a provider
// of another version can still tell, learn whether it is up, and end it. A
// provider's status is 1 while it waits for its start options, 3 while the
// tunnel runs and 5 once it is stopping. Message ids are each connection's
// own. Pure functions and a reader; any thread, one reader per stream.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zen::provider_wire {

enum class Kind : uint8_t {
  kHello = 'H',
  kStart = 'S',
  kMessage = 'M',
  kStop = 'X',
  kStatus = 'T',
  kReply = 'R',
};

// The version this build speaks; another means another wire.
inline constexpr uint32_t kVersion = 1;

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
std::vector<uint8_t> encodeHello(uint32_t version, int status);

struct Hello {
  uint32_t version;
  int status;
};
// A hello payload, or none when malformed.
std::optional<Hello> decodeHello(std::span<const uint8_t> payload);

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
