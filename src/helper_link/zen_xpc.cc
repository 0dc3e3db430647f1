#include "helper_link/zen_xpc.h"

#include <utility>

#include "helper_link/helper_connection.h"
#include "helper_link/helper_protocol.h"
#include "helper_link/install_helper.h"
#include "platform/bundle.h"
#include "platform/file_manager.h"
#include "platform/log.h"
#include "platform/main_queue.h"
#include "platform/platform.h"

namespace zen {

ZENXPC ZENXPC::fromBundle(const Bundle& bundle) {
  return ZENXPC{bundle.infoString(kHelperShortVersionKey).value_or(""),
                bundle.infoString(kHelperBuildKey).value_or("")};
}

std::shared_ptr<HelperConnection> ZENXPC::makeConnection(
    const Platform& platform, std::function<void()> onInterruption,
    OnceClosure followUp) const {
  HelperConnectionFactory::Handlers handlers;
  MainQueue* mainQueue = platform.mainQueue;
  if (onInterruption) {
    handlers.interruption = [mainQueue,
                             onInterruption = std::move(onInterruption)] {
      mainQueue->post([onInterruption] { onInterruption(); });
    };
  } else {
    handlers.interruption = [] {};
  }
  const FileManager* files = platform.fileManager;
  Log* log = platform.log;
  handlers.invalidation = [files, log,
                           followUp = std::move(followUp)]() mutable {
    log->standardOutput(helperInstalled(*files) ? kHelperUnreachableLine
                                                : kHelperNotInstalledLine);
    if (followUp) std::move(followUp)();
  };
  return platform.connections->makeConnection(kHelperServiceName,
                                              /*privileged=*/true,
                                              std::move(handlers));
}

}  // namespace zen
