// VpnStatusObservers: the status observers of a VPNConnections adapter and
// the sink its connections report through. Each change is posted to every
// observer, never delivered in place: an observer that acts on it (the
// manager re-enabling its configuration) must not run inside the
// connection's own step. Main thread only; sinks may outlive it.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/sequence_checker.h"
#include "platform/main_queue.h"
#include "platform/vpn_connection.h"

namespace zen {

class VpnStatusObservers {
 public:
  using Sink = std::function<void(const std::shared_ptr<VPNConnection>&)>;

  explicit VpnStatusObservers(MainQueue& mainQueue)
      : state_(std::make_shared<State>(State{&mainQueue, {}})) {}

  std::shared_ptr<void> add(VPNConnections::StatusObserver observer) {
    ZEN_DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
    auto token =
        std::make_shared<VPNConnections::StatusObserver>(std::move(observer));
    state_->list.push_back(token);
    return token;
  }

  // What a connection calls after each change of its status.
  Sink sink() const {
    return [weakState = std::weak_ptr<State>(state_)](
               const std::shared_ptr<VPNConnection>& connection) {
      auto state = weakState.lock();
      if (!state) return;
      for (const auto& weak : state->list) {
        // Looked up again on delivery: an observer whose token is gone by
        // then is not called.
        state->mainQueue->post([weak, connection] {
          if (auto observer = weak.lock()) (*observer)(connection);
        });
      }
    };
  }

 private:
  struct State {
    MainQueue* mainQueue;
    std::vector<std::weak_ptr<VPNConnections::StatusObserver>> list;
  };

  SequenceChecker sequence_;
  std::shared_ptr<State> state_;
};

}  // namespace zen
