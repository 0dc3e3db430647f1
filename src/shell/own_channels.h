// The host's own two channels as every process registers them: the VPN
// channel, then the in-app update channel, each with a registrar under its
// channel's name. Main queue only.
#pragma once

#include "engine/plugin_registrar.h"
#include "platform/frozen_names.h"

namespace zen {

struct Platform;

inline constexpr auto& kVPNRegistrarKey = frozen::kVPNChannel;
inline constexpr auto& kInAppUpdateRegistrarKey = frozen::kInAppUpdateChannel;

void registerOwnChannels(engine::PluginRegistry& registry,
                         const Platform& platform);

}  // namespace zen
