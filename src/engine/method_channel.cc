#include "engine/method_channel.h"

#include <utility>

#include "engine/method_codec.h"

namespace zen::engine {

MethodChannel::MethodChannel(BinaryMessenger& messenger, std::string name)
    : messenger_(messenger), name_(std::move(name)) {}

void MethodChannel::setMethodCallHandler(Handler handler) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (!handler) {
    messenger_.setMessageHandler(name_, {});
    return;
  }
  messenger_.setMessageHandler(
      name_, [name = name_, handler = std::move(handler)](
                 std::span<const uint8_t> message, BinaryReply reply) {
        DecodeResult<MethodCall> call =
            StandardMethodCodec::decodeMethodCall(message);
        if (!call.ok()) {
          // Nothing is known of the call, not even its method: tell the
          // sender why and go on.
          std::move(reply)(StandardMethodCodec::encodeErrorEnvelope(MethodError{
              kMalformedCallCode,
              name + ": undecodable method call: " + call.error().describe(),
              {}}));
          return;
        }
        auto result = std::make_unique<MethodResult>(
            call.value().method,
            [reply = std::move(reply)](MethodReply answer) mutable {
              std::move(reply)(StandardMethodCodec::encodeReply(answer));
            });
        handler(call.value(), std::move(result));
      });
}

void MethodChannel::invokeMethod(const std::string& method,
                                 EncodableValue arguments,
                                 ReplyHandler onReply) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  BinaryReply reply;
  if (onReply) {
    reply = [onReply = std::move(onReply)](std::vector<uint8_t> bytes) mutable {
      DecodeResult<MethodReply> decoded =
          StandardMethodCodec::decodeEnvelope(bytes);
      if (decoded.ok()) {
        std::move(onReply)(std::move(decoded.value()));
      } else {
        std::move(onReply)(
            MethodError{kMalformedReplyCode,
                        "undecodable reply: " + decoded.error().describe(),
                        {}});
      }
    };
  }
  messenger_.send(
      name_,
      StandardMethodCodec::encodeMethodCall({method, std::move(arguments)}),
      std::move(reply));
}

}  // namespace zen::engine
