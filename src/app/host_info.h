// HostInfo: the channel "com.zentrio.app/host", on which the console asks
// which back-end the host uses and how this machine describes itself (to
// prefill the device description of "init"). Main thread only.
#pragma once

#include "engine/binary_messenger.h"

namespace zen {

inline constexpr char kHostInfoChannelName[] = "com.zentrio.app/host";

struct Platform;

// Answers "describe" with {"backend": "helper"|"extension", "app",
// "appVersion", "deviceName", "deviceBrand", "deviceModel", "osVersion"}.
void registerHostInfo(engine::BinaryMessenger& messenger,
                      const Platform& platform);

}  // namespace zen
