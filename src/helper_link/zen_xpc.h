// ZENXPC: the helper build that this application carries, read once from the
// bundle's information keys, and the factory of connections to the helper.
// Plain value type; makeConnection is called on the main queue.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/once_callback.h"
#include "platform/frozen_names.h"

namespace zen {

class Bundle;
class HelperConnection;
struct Platform;

inline constexpr auto& kHelperShortVersionKey = frozen::kHelperShortVersionKey;
inline constexpr auto& kHelperBuildKey = frozen::kHelperBuildKey;

// The lines written when the connection to the helper ends.
inline constexpr char kHelperNotInstalledLine[] = "Helper is not installed";
inline constexpr char kHelperUnreachableLine[] =
    "Unable to connect to Helper although it is installed";

struct ZENXPC {
  std::string version;  // the helper's version text
  std::string build;    // the helper's build, compared with the installed one

  // Each value is the empty text when its key is missing or not text.
  static ZENXPC fromBundle(const Bundle& bundle);

  // A resumed privileged connection to the helper. `onInterruption` (may be
  // empty) runs on the main queue each time the helper goes away while the
  // connection stays usable. When the connection is invalidated, the reason
  // is written to standard output and `followUp` (may be empty) runs, on the
  // main queue.
  std::shared_ptr<HelperConnection> makeConnection(
      const Platform& platform, std::function<void()> onInterruption,
      OnceClosure followUp) const;
};

}  // namespace zen
