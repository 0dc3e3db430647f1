// BinaryMessenger: named byte channels between the host and the interface.
// Main thread only, except that a BinaryReply may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/once_callback.h"

namespace zen::engine {

// Answers one message. Empty bytes mean "no handler / not implemented".
using BinaryReply = OnceCallback<void(std::vector<uint8_t> reply)>;

// Receives one message and must run its reply exactly once.
using BinaryMessageHandler =
    std::function<void(std::span<const uint8_t> message, BinaryReply reply)>;

class BinaryMessenger {
 public:
  virtual ~BinaryMessenger() = default;

  // Host to interface. `reply` may be empty when the answer is not wanted.
  virtual void send(const std::string& channel, std::vector<uint8_t> message,
                    BinaryReply reply) = 0;

  // Interface to host: replaces (or, with an empty handler, removes) the
  // handler of `channel`.
  virtual void setMessageHandler(const std::string& channel,
                                 BinaryMessageHandler handler) = 0;
};

}  // namespace zen::engine
