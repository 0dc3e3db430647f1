#include "engine/bridge_frame.h"

#include "engine/standard_codec.h"

namespace zen::engine {
namespace {

bool isCall(FrameKind kind) {
  return kind == FrameKind::kInterfaceCall || kind == FrameKind::kHostCall;
}

EncodableValue idValue(int64_t id) {
  // Echoed as the smallest int that holds it, as the interface writes ints.
  if (id >= INT32_MIN && id <= INT32_MAX) {
    return EncodableValue(static_cast<int32_t>(id));
  }
  return EncodableValue(id);
}

std::optional<int64_t> intOf(const EncodableValue& value) {
  if (const auto* v = value.getIf<int32_t>()) return *v;
  if (const auto* v = value.getIf<int64_t>()) return *v;
  return std::nullopt;
}

}  // namespace

std::vector<uint8_t> encodeFrame(const BridgeFrame& frame) {
  EncodableList list;
  list.reserve(4);
  list.emplace_back(static_cast<int32_t>(frame.kind));
  list.push_back(idValue(frame.id));
  if (isCall(frame.kind)) list.emplace_back(frame.channel);
  list.emplace_back(frame.bytes);
  return StandardMessageCodec::encodeMessage(EncodableValue(std::move(list)));
}

std::optional<BridgeFrame> decodeFrame(std::span<const uint8_t> bytes) {
  auto decoded = StandardMessageCodec::decodeMessage(bytes);
  if (!decoded.ok()) return std::nullopt;
  auto* list = std::get_if<EncodableList>(&decoded.value());
  if (!list || list->size() < 3) return std::nullopt;
  const auto kind = intOf((*list)[0]);
  const auto id = intOf((*list)[1]);
  if (!kind || *kind < 0 || *kind > 3 || !id) return std::nullopt;
  BridgeFrame frame;
  frame.kind = static_cast<FrameKind>(*kind);
  frame.id = *id;
  const size_t expected = isCall(frame.kind) ? 4 : 3;
  if (list->size() != expected) return std::nullopt;
  if (isCall(frame.kind)) {
    auto* channel = std::get_if<std::string>(&(*list)[2]);
    if (!channel) return std::nullopt;
    frame.channel = std::move(*channel);
  }
  auto* payload = std::get_if<std::vector<uint8_t>>(&list->back());
  if (!payload) return std::nullopt;
  frame.bytes = std::move(*payload);
  return frame;
}

}  // namespace zen::engine
