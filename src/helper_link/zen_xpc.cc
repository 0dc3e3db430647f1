#include "helper_link/zen_xpc.h"

#include "platform/bundle.h"

namespace zen {

ZENXPC ZENXPC::fromBundle(const Bundle& bundle) {
  return ZENXPC{bundle.infoString(kHelperShortVersionKey).value_or(""),
                bundle.infoString(kHelperBuildKey).value_or("")};
}

}  // namespace zen
