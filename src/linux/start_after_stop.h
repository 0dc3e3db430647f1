// StartAfterStop: a start that came while a connection was stopping, kept
// until it has stopped, so that an "on" right after an "off" is not lost.
// Owned by one connection; its thread only.
#pragma once

#include <optional>
#include <utility>

#include "platform/vpn_connection.h"

namespace zen {

class StartAfterStop {
 public:
  // Whether a connection in `status` is stopping; if so, `options` are kept
  // for the start once it has stopped.
  bool deferWhileStopping(VPNStatus status, const StartOptions& options) {
    if (status != VPNStatus::kDisconnecting) return false;
    options_ = options;
    return true;
  }
  bool pending() const { return options_.has_value(); }
  // The kept options, now the caller's to start with.
  std::optional<StartOptions> take() {
    return std::exchange(options_, std::nullopt);
  }
  // A stop, or the connection being up after all: nothing to start.
  void cancel() { options_.reset(); }

 private:
  std::optional<StartOptions> options_;
};

}  // namespace zen
