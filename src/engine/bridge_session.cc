#include "engine/bridge_session.h"

#include <algorithm>

namespace zen::engine {

BridgeSession::BridgeSession(EngineMessenger& messenger, FrameSink sink,
                             DropLog dropped)
    : messenger_(messenger),
      sink_(std::move(sink)),
      dropped_(std::move(dropped)) {}

BridgeSession::~BridgeSession() { close(); }

void BridgeSession::send(const BridgeFrame& frame) {
  if (closed_) return;
  std::vector<uint8_t> bytes = encodeFrame(frame);
  if (bytes.size() > kMaxBridgeFrame && frame.kind == FrameKind::kHostReply) {
    if (dropped_) {
      dropped_(
          "[bridge] dropped a reply larger than 1 MiB; the interface's call "
          "is answered as not implemented");
    }
    bytes = encodeFrame({FrameKind::kHostReply, frame.id, {}, {}});
  }
  sink_(std::move(bytes));
}

bool BridgeSession::receive(std::span<const uint8_t> bytes) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (closed_) return false;
  auto frame = decodeFrame(bytes);
  if (!frame) return false;
  switch (frame->kind) {
    case FrameKind::kInterfaceCall: {
      std::weak_ptr<BridgeSession> weak = weak_from_this();
      const int64_t id = frame->id;
      messenger_.deliverFromInterface(
          frame->channel, frame->bytes, [weak, id](std::vector<uint8_t> reply) {
            // A session gone meanwhile has no one to tell.
            if (auto self = weak.lock()) {
              self->send({FrameKind::kHostReply, id, {}, std::move(reply)});
            }
          });
      return true;
    }
    case FrameKind::kInterfaceReply: {
      auto it = pendingHostCalls_.find(frame->id);
      if (it == pendingHostCalls_.end()) return true;  // late or unknown
      BinaryReply reply = std::move(it->second);
      pendingHostCalls_.erase(it);
      std::move(reply)(std::move(frame->bytes));
      return true;
    }
    default:
      return false;  // the host's own kinds never come from an interface
  }
}

void BridgeSession::hostCall(const std::string& channel,
                             std::span<const uint8_t> message,
                             BinaryReply reply) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (closed_) {
    std::move(reply)({});
    return;
  }
  const int64_t id = nextHostCallId_++;
  std::vector<uint8_t> bytes =
      encodeFrame({FrameKind::kHostCall, id, channel,
                   std::vector<uint8_t>(message.begin(), message.end())});
  if (bytes.size() > kMaxBridgeFrame) {
    if (dropped_) {
      dropped_("[bridge] dropped a call larger than 1 MiB on " + channel);
    }
    std::move(reply)({});
    return;
  }
  pendingHostCalls_.emplace(id, std::move(reply));
  sink_(std::move(bytes));
}

void BridgeSession::close() {
  if (closed_) return;
  closed_ = true;
  auto pending = std::move(pendingHostCalls_);
  for (auto& [id, reply] : pending) std::move(reply)({});
}

InterfaceHub::InterfaceHub(EngineMessenger& messenger,
                           BridgeSession::DropLog dropped)
    : messenger_(messenger), dropped_(std::move(dropped)) {
  messenger_.setAnyChannelInterfaceHandler(
      [this](const std::string& channel, std::span<const uint8_t> message,
             BinaryReply reply) {
        hostCall(channel, message, std::move(reply));
      });
}

InterfaceHub::~InterfaceHub() {
  messenger_.setAnyChannelInterfaceHandler(nullptr);
}

std::shared_ptr<BridgeSession> InterfaceHub::attach(
    BridgeSession::FrameSink sink) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  auto session =
      std::make_shared<BridgeSession>(messenger_, std::move(sink), dropped_);
  sessions_.push_back(session);
  return session;
}

size_t InterfaceHub::sessions() const {
  return static_cast<size_t>(
      std::count_if(sessions_.begin(), sessions_.end(), [](const auto& weak) {
        auto s = weak.lock();
        return s && !s->closed();
      }));
}

void InterfaceHub::hostCall(const std::string& channel,
                            std::span<const uint8_t> message,
                            BinaryReply reply) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  std::erase_if(sessions_, [](const auto& weak) {
    auto s = weak.lock();
    return !s || s->closed();
  });
  if (sessions_.empty()) {
    std::move(reply)({});
    return;
  }
  // Every interface hears the call. The first real answer wins; an empty
  // one (not implemented, or a session that closed) counts only when no
  // other interface is left to answer.
  struct Pending {
    BinaryReply reply;
    size_t outstanding;
  };
  auto pending =
      std::make_shared<Pending>(Pending{std::move(reply), sessions_.size()});
  for (const auto& weak : std::vector(sessions_)) {
    auto session = weak.lock();
    if (!session) {
      --pending->outstanding;
      continue;
    }
    session->hostCall(channel, message, [pending](std::vector<uint8_t> r) {
      --pending->outstanding;
      if (pending->reply && (!r.empty() || pending->outstanding == 0)) {
        std::move(pending->reply)(std::move(r));
      }
    });
  }
}

}  // namespace zen::engine
