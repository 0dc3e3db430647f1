// A bundle that carries the packet-tunnel provider: the build's bundle items,
// linked, plus plugins/PacketTunnel.appex. Test thread only.
#pragma once

#include <filesystem>

namespace zen::testing {

// Makes it under `at` (a folder of the test's) and returns `at`.
std::filesystem::path extensionBundle(const std::filesystem::path& at);

}  // namespace zen::testing
