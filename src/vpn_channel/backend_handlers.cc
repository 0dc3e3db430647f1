// Handlers served by the helper link or the tunnel manager. Until those
// back-ends are wired in, each answers not-implemented, so the interface sees
// a clear "missing" rather than a wrong answer.
#include "vpn_channel/handlers.h"

namespace zen {

#define ZEN_NOT_YET_SERVED(name)                               \
  void name(VPNPlugin&, const ArgumentMap&,                    \
            engine::MethodResultPtr result) {                  \
    result->notImplemented();                                  \
  }

ZEN_NOT_YET_SERVED(handleSetHive)
ZEN_NOT_YET_SERVED(handleSetToken)
ZEN_NOT_YET_SERVED(handleGetStunIp)
ZEN_NOT_YET_SERVED(handleRepairNetwork)

#undef ZEN_NOT_YET_SERVED

}  // namespace zen
