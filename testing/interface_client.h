// InterfaceClient: plays the interface's side of an EngineMessenger in tests:
// encodes a call, delivers it, and decodes the answer. Test thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/engine_messenger.h"
#include "engine/method_call.h"
#include "engine/method_codec.h"
#include "engine/standard_codec.h"

namespace zen::testing {

class InterfaceClient {
 public:
  explicit InterfaceClient(engine::EngineMessenger& messenger)
      : messenger_(messenger) {}

  // Delivers the call; the answer, once it arrives, is in `*answer`.
  void call(const std::string& channel, const std::string& method,
            engine::EncodableValue arguments,
            std::optional<engine::MethodReply>* answer) {
    messenger_.deliverFromInterface(
        channel,
        engine::StandardMethodCodec::encodeMethodCall(
            {method, std::move(arguments)}),
        [answer](std::vector<uint8_t> bytes) {
          auto decoded = engine::StandardMethodCodec::decodeEnvelope(bytes);
          if (decoded.ok()) *answer = std::move(decoded.value());
        });
  }

  // Sends a message as a generated API's caller does; its reply, decoded
  // with the API's own types, once it arrives, is in `*reply` (a decoding
  // failure leaves it empty).
  void send(const std::string& channel, const engine::EncodableValue& message,
            std::optional<engine::EncodableValue>* reply) {
    messenger_.deliverFromInterface(
        channel, engine::StandardMessageCodec::encodeMessage(message),
        [reply](std::vector<uint8_t> bytes) {
          auto decoded = engine::StandardMessageCodec::decodeMessage(
              bytes, engine::StandardMessageCodec::CustomTypes::kAccepted);
          if (decoded.ok()) *reply = std::move(decoded.value());
        });
  }
  // send(), with `queue` run until idle; the reply's list, or none when no
  // list came back.
  template <typename Queue>
  std::optional<engine::EncodableList> sendForList(
      const std::string& channel, const engine::EncodableValue& message,
      Queue& queue) {
    std::optional<engine::EncodableValue> reply;
    send(channel, message, &reply);
    queue.runUntilIdle();
    const auto* list = reply ? reply->getIf<engine::EncodableList>() : nullptr;
    if (!list) return std::nullopt;
    return *list;
  }

 private:
  engine::EngineMessenger& messenger_;
};

}  // namespace zen::testing
