// The helper version check: asks the running helper for its build and orders
// it against the build this application carries. checkHelperVersion is called
// on the main queue; its answer reaches `apply` on the main queue, once.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "base/once_callback.h"

namespace zen {

class HelperConnection;
struct Platform;
struct ZENXPC;

inline constexpr std::chrono::seconds kVersionCheckTimeout{5};
inline constexpr char kHelperNotInitializedLine[] = "Helper not initialized";

enum class VersionCheckAnswer { outdated, current, noAnswer };

// Negative when `installed` orders before `carried` (the helper is outdated),
// zero when equal, positive after. Dot-separated builds are padded with "0"
// components to the same count, then compared with runs of digits taken by
// value.
int compareBuilds(std::string_view installed, std::string_view carried);

void checkHelperVersion(const Platform& platform,
                        const std::shared_ptr<HelperConnection>& connection,
                        const ZENXPC& service,
                        OnceCallback<void(VersionCheckAnswer)> apply);

}  // namespace zen
