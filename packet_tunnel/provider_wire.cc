#include "packet_tunnel/provider_wire.h"

namespace zen::provider_wire {
namespace {

void putU32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<uint8_t>(value >> shift));
  }
}

uint32_t getU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
         (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

std::vector<uint8_t> frame(Kind kind, std::span<const uint8_t> head,
                           std::span<const uint8_t> body) {
  std::vector<uint8_t> out;
  out.reserve(5 + head.size() + body.size());
  putU32(out, static_cast<uint32_t>(1 + head.size() + body.size()));
  out.push_back(static_cast<uint8_t>(kind));
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<uint8_t> idBytes(uint32_t id) {
  std::vector<uint8_t> out;
  putU32(out, id);
  return out;
}

}  // namespace

std::vector<uint8_t> encode(Kind kind, std::span<const uint8_t> payload) {
  return frame(kind, {}, payload);
}

std::vector<uint8_t> encodeMessage(uint32_t id,
                                   std::span<const uint8_t> message) {
  return frame(Kind::kMessage, idBytes(id), message);
}

std::vector<uint8_t> encodeReply(
    uint32_t id, const std::optional<std::vector<uint8_t>>& reply) {
  std::vector<uint8_t> head = idBytes(id);
  head.push_back(reply ? 1 : 0);
  return frame(
      Kind::kReply, head,
      reply ? std::span<const uint8_t>(*reply) : std::span<const uint8_t>());
}

std::vector<uint8_t> encodeStatus(int status) {
  const uint8_t byte = static_cast<uint8_t>(status);
  return frame(Kind::kStatus, {}, std::span<const uint8_t>(&byte, 1));
}

std::vector<uint8_t> encodeHello(uint32_t version, int status) {
  std::vector<uint8_t> head = idBytes(version);
  head.push_back(static_cast<uint8_t>(status));
  return frame(Kind::kHello, head, {});
}

std::optional<Hello> decodeHello(std::span<const uint8_t> payload) {
  if (payload.size() != 5) return std::nullopt;
  return Hello{getU32(payload.data()), payload[4]};
}

std::optional<Addressed> splitId(std::span<const uint8_t> payload) {
  if (payload.size() < 4) return std::nullopt;
  return Addressed{getU32(payload.data()), payload.subspan(4)};
}

std::optional<std::pair<uint32_t, std::optional<std::vector<uint8_t>>>>
decodeReply(std::span<const uint8_t> payload) {
  const auto addressed = splitId(payload);
  if (!addressed || addressed->rest.empty() || addressed->rest[0] > 1) {
    return std::nullopt;
  }
  const auto bytes = addressed->rest.subspan(1);
  if (addressed->rest[0] == 0) {
    if (!bytes.empty()) return std::nullopt;
    return std::pair{addressed->id, std::optional<std::vector<uint8_t>>()};
  }
  return std::pair{addressed->id, std::optional<std::vector<uint8_t>>(
                                      std::vector(bytes.begin(), bytes.end()))};
}

void FrameReader::append(std::span<const uint8_t> bytes) {
  // Drop what was consumed before growing, so the buffer stays small.
  if (offset_ > 0) {
    buffer_.erase(buffer_.begin(),
                  buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
    offset_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<Frame> FrameReader::next() {
  if (broken_ || buffer_.size() - offset_ < 4) return std::nullopt;
  const uint32_t length = getU32(buffer_.data() + offset_);
  if (length == 0 || length > kMaxFrame) {
    broken_ = true;
    return std::nullopt;
  }
  if (buffer_.size() - offset_ - 4 < length) return std::nullopt;
  const uint8_t* start = buffer_.data() + offset_ + 4;
  Frame frame{static_cast<Kind>(start[0]),
              std::vector<uint8_t>(start + 1, start + length)};
  offset_ += 4 + length;
  return frame;
}

}  // namespace zen::provider_wire
