#include "engine/event_channel.h"

#include <utility>

#include "engine/method_channel.h"
#include "engine/method_codec.h"

namespace zen::engine {
namespace {

// The channel's side of its streams: which one runs, if any. Each sink
// keeps the number of the stream it was made for, and sends only while
// that stream runs.
struct Streams {
  BinaryMessenger& messenger;
  std::string name;
  std::shared_ptr<StreamHandler> handler;
  uint64_t current = 0;  // the running stream's number; 0: none
  uint64_t last = 0;
};

class ChannelSink final : public EventSink {
 public:
  ChannelSink(std::weak_ptr<Streams> streams, uint64_t stream)
      : streams_(std::move(streams)), stream_(stream) {}

  void success(EncodableValue event) override {
    send(StandardMethodCodec::encodeSuccessEnvelope(event));
  }
  void error(MethodError error) override {
    send(StandardMethodCodec::encodeErrorEnvelope(error));
  }
  void endOfStream() override {
    send({});
    ended_ = true;
  }

 private:
  void send(std::vector<uint8_t> bytes) {
    auto streams = streams_.lock();
    if (!streams || ended_ || streams->current != stream_) return;
    streams->messenger.send(streams->name, std::move(bytes), {});
  }

  std::weak_ptr<Streams> streams_;
  const uint64_t stream_;
  bool ended_ = false;
};

}  // namespace

EventChannel::EventChannel(BinaryMessenger& messenger, std::string name)
    : messenger_(messenger), name_(std::move(name)) {}

void EventChannel::setStreamHandler(std::shared_ptr<StreamHandler> handler) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (!handler) {
    messenger_.setMessageHandler(name_, {});
    return;
  }
  auto streams =
      std::make_shared<Streams>(Streams{messenger_, name_, std::move(handler)});
  messenger_.setMessageHandler(name_, [streams](std::span<const uint8_t> bytes,
                                                BinaryReply reply) {
    auto answer = [&reply](const std::optional<MethodError>& error) {
      std::move(reply)(error ? StandardMethodCodec::encodeErrorEnvelope(*error)
                             : StandardMethodCodec::encodeSuccessEnvelope({}));
    };
    DecodeResult<MethodCall> call =
        StandardMethodCodec::decodeMethodCall(bytes);
    if (!call.ok()) {
      answer(MethodError{kMalformedCallCode,
                         streams->name + ": undecodable method call: " +
                             call.error().describe(),
                         {}});
      return;
    }
    const MethodCall& decoded = call.value();
    if (decoded.method == "listen") {
      if (streams->current != 0) {
        // The interface listens again: the old stream ends first, and its
        // cancel's answer has nowhere to go.
        streams->current = 0;
        streams->handler->onCancel({});
      }
      const uint64_t stream = ++streams->last;
      streams->current = stream;
      auto error = streams->handler->onListen(
          decoded.arguments, std::make_unique<ChannelSink>(streams, stream));
      if (error && streams->current == stream) streams->current = 0;
      answer(error);
    } else if (decoded.method == "cancel") {
      if (streams->current == 0) {
        answer(MethodError{
            EventChannel::kNoStreamCode, EventChannel::kNoStreamMessage, {}});
        return;
      }
      streams->current = 0;
      answer(streams->handler->onCancel(decoded.arguments));
    } else {
      std::move(reply)({});
    }
  });
}

}  // namespace zen::engine
