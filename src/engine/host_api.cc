#include "engine/host_api.h"

#include <utility>

#include "engine/standard_codec.h"

namespace zen::engine {

HostApi::HostApi(BinaryMessenger& messenger, std::string prefix)
    : messenger_(messenger), prefix_(std::move(prefix)) {}

std::vector<uint8_t> HostApi::encodeReply(const MethodReply& reply) {
  if (const auto* value = std::get_if<EncodableValue>(&reply)) {
    return StandardMessageCodec::encodeMessage(EncodableList{*value});
  }
  if (const auto* error = std::get_if<MethodError>(&reply)) {
    return StandardMessageCodec::encodeMessage(EncodableList{
        error->code,
        error->message ? EncodableValue(*error->message) : EncodableValue(),
        error->details});
  }
  return {};
}

void HostApi::on(const std::string& method, size_t argumentCount,
                 Method handler) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  const std::string channel = prefix_ + "." + method;
  messenger_.setMessageHandler(
      channel, [channel, argumentCount, handler = std::move(handler)](
                   std::span<const uint8_t> message, BinaryReply reply) {
        auto refuse = [&](const std::string& why) {
          std::move(reply)(encodeReply(MethodError{
              kInvalidArgumentsCode, channel + ": " + why, EncodableValue()}));
        };
        auto decoded = StandardMessageCodec::decodeMessage(
            message, StandardMessageCodec::CustomTypes::kAccepted);
        if (!decoded.ok()) {
          refuse("undecodable message: " + decoded.error().describe());
          return;
        }
        // A method without arguments may be sent null instead of [].
        static const EncodableList kNone;
        const auto* arguments = decoded.value().getIf<EncodableList>();
        if (!arguments && decoded.value().isNull()) arguments = &kNone;
        if (!arguments) {
          refuse("the arguments are not a list");
          return;
        }
        if (arguments->size() != argumentCount) {
          refuse("expected " + std::to_string(argumentCount) +
                 " arguments, got " + std::to_string(arguments->size()));
          return;
        }
        handler(*arguments, std::make_unique<MethodResult>(
                                channel, [reply = std::move(reply)](
                                             MethodReply answer) mutable {
                                  std::move(reply)(encodeReply(answer));
                                }));
      });
}

}  // namespace zen::engine
