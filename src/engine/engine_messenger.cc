#include "engine/engine_messenger.h"

#include <memory>
#include <utility>

#include "platform/main_queue.h"

namespace zen::engine {

EngineMessenger::EngineMessenger(MainQueue& mainQueue)
    : mainQueue_(mainQueue) {}

BinaryReply EngineMessenger::onMainQueue(BinaryReply reply) {
  return [queue = &mainQueue_,
          reply = std::move(reply)](std::vector<uint8_t> bytes) mutable {
    if (queue->runsTasksOnCurrentThread()) {
      std::move(reply)(std::move(bytes));
      return;
    }
    queue->post([reply = std::move(reply), bytes = std::move(bytes)]() mutable {
      std::move(reply)(std::move(bytes));
    });
  };
}

void EngineMessenger::send(const std::string& channel,
                           std::vector<uint8_t> message, BinaryReply reply) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  // The interface runs its handlers on its own turn, never inside the host's
  // call.
  mainQueue_.post([this, channel, message = std::move(message),
                   reply = std::move(reply)]() mutable {
    if (!reply) reply = [](std::vector<uint8_t>) {};
    auto it = interfaceHandlers_.find(channel);
    if (it == interfaceHandlers_.end()) {
      if (auto any = anyChannelHandler_) {
        (*any)(channel, message, std::move(reply));
      } else {
        std::move(reply)({});
      }
      return;
    }
    HandlerPtr handler = it->second;
    (*handler)(message, std::move(reply));
  });
}

void EngineMessenger::setMessageHandler(const std::string& channel,
                                        BinaryMessageHandler handler) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (handler) {
    hostHandlers_[channel] =
        std::make_shared<const BinaryMessageHandler>(std::move(handler));
  } else {
    hostHandlers_.erase(channel);
  }
}

void EngineMessenger::deliverFromInterface(const std::string& channel,
                                           std::span<const uint8_t> message,
                                           BinaryReply reply) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  auto it = hostHandlers_.find(channel);
  if (it == hostHandlers_.end()) {
    std::move(reply)({});
    return;
  }
  HandlerPtr handler = it->second;
  (*handler)(message, onMainQueue(std::move(reply)));
}

void EngineMessenger::setInterfaceHandler(const std::string& channel,
                                          BinaryMessageHandler handler) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (handler) {
    interfaceHandlers_[channel] =
        std::make_shared<const BinaryMessageHandler>(std::move(handler));
  } else {
    interfaceHandlers_.erase(channel);
  }
}

void EngineMessenger::setAnyChannelInterfaceHandler(AnyChannelHandler handler) {
  ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  anyChannelHandler_ =
      handler ? std::make_shared<const AnyChannelHandler>(std::move(handler))
              : nullptr;
}

}  // namespace zen::engine
