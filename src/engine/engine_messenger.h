// EngineMessenger: the engine's end of the named byte channels, in-process.
// The host registers handlers and sends calls through BinaryMessenger; the
// interface side (the window's script bridge, the remote bridge, tests)
// delivers its messages with deliverFromInterface and receives the host's
// calls through its own handlers. Main thread only; a reply handed to the
// host may run on any thread and is carried back to the main queue.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/sequence_checker.h"
#include "engine/binary_messenger.h"

namespace zen {
class MainQueue;
}

namespace zen::engine {

class EngineMessenger final : public BinaryMessenger {
 public:
  explicit EngineMessenger(MainQueue& mainQueue);

  // BinaryMessenger (the host's side).
  void send(const std::string& channel, std::vector<uint8_t> message,
            BinaryReply reply) override;
  void setMessageHandler(const std::string& channel,
                         BinaryMessageHandler handler) override;

  // The interface's side. A message for a channel with no host handler is
  // answered with the empty reply, as the engine does. `reply` runs on the
  // main thread.
  void deliverFromInterface(const std::string& channel,
                            std::span<const uint8_t> message,
                            BinaryReply reply);
  // Where the host's calls on `channel` go; without one they are answered
  // with the empty reply.
  void setInterfaceHandler(const std::string& channel,
                           BinaryMessageHandler handler);
  // Where the host's calls go on channels without a handler of their own:
  // the attached interfaces, which see every channel.
  using AnyChannelHandler = std::function<void(
      const std::string& channel, std::span<const uint8_t>, BinaryReply)>;
  void setAnyChannelInterfaceHandler(AnyChannelHandler handler);

 private:
  SequenceChecker sequence_;
  BinaryReply onMainQueue(BinaryReply reply);

  MainQueue& mainQueue_;
  // Shared so that a handler that replaces itself mid-call stays alive.
  using HandlerPtr = std::shared_ptr<const BinaryMessageHandler>;
  std::map<std::string, HandlerPtr, std::less<>> hostHandlers_;
  std::map<std::string, HandlerPtr, std::less<>> interfaceHandlers_;
  std::shared_ptr<const AnyChannelHandler> anyChannelHandler_;
};

}  // namespace zen::engine
