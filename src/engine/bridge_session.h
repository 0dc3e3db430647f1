// BridgeSession: one interface attached to the host through bridge frames
// (the window's script bridge, one remote-bridge connection). It delivers
// the interface's calls to the messenger and sends back their replies, and
// carries the host's calls to the interface and their replies back.
// InterfaceHub: the host's calls go to every attached session; the first
// reply wins, and with no session attached a call gets the empty reply.
// Main thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/sequence_checker.h"
#include "engine/bridge_frame.h"
#include "engine/engine_messenger.h"

namespace zen::engine {

class BridgeSession : public std::enable_shared_from_this<BridgeSession> {
 public:
  using FrameSink = std::function<void(std::vector<uint8_t> frame)>;
  // A line for the log: a frame for the interface was dropped.
  using DropLog = std::function<void(const std::string& line)>;

  // A frame for the interface over 1 MiB (kMaxBridgeFrame) is never sent:
  // a reply goes as the empty one (not implemented), a host call is
  // answered empty at once; either way `dropped` hears it.
  BridgeSession(EngineMessenger& messenger, FrameSink sink,
                DropLog dropped = nullptr);
  ~BridgeSession();
  BridgeSession(const BridgeSession&) = delete;
  BridgeSession& operator=(const BridgeSession&) = delete;

  // A frame from the interface; false when it cannot be read, and the
  // caller then ends the session.
  bool receive(std::span<const uint8_t> bytes);
  // A host call for this interface; `reply` runs exactly once: with the
  // interface's reply, or with the empty reply when the session closes.
  void hostCall(const std::string& channel, std::span<const uint8_t> message,
                BinaryReply reply);
  // Stops sending; host calls still waiting get the empty reply.
  void close();
  bool closed() const { return closed_; }

 private:
  SequenceChecker sequence_;
  void send(const BridgeFrame& frame);

  EngineMessenger& messenger_;
  FrameSink sink_;
  DropLog dropped_;
  bool closed_ = false;
  int64_t nextHostCallId_ = 1;
  std::map<int64_t, BinaryReply> pendingHostCalls_;
};

class InterfaceHub {
 public:
  // Takes the messenger's host calls on every channel without a handler of
  // its own.
  explicit InterfaceHub(EngineMessenger& messenger,
                        BridgeSession::DropLog dropped = nullptr);
  ~InterfaceHub();

  // A session made on this hub's messenger and attached to it; it leaves
  // the hub when closed or destroyed.
  std::shared_ptr<BridgeSession> attach(BridgeSession::FrameSink sink);
  size_t sessions() const;

 private:
  SequenceChecker sequence_;
  void hostCall(const std::string& channel, std::span<const uint8_t> message,
                BinaryReply reply);

  EngineMessenger& messenger_;
  BridgeSession::DropLog dropped_;
  std::vector<std::weak_ptr<BridgeSession>> sessions_;
};

}  // namespace zen::engine
