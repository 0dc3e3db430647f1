// JSON read from outside the host (the provider's replies, a line of
// standard input) with limits: nesting at most kMaxJsonDepth deep, and no
// integer beyond int64, which would otherwise wrap when taken as one. Pure
// logic; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zen {

inline constexpr int kMaxJsonDepth = 64;

// The check below blames the implicit members for what nlohmann::json's own
// may throw; none of them is declared noexcept.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct BoundedJson {
  nlohmann::json value;
  std::string error;  // empty when it was read
  // The reader's own error number when it could not parse; 0 for a limit.
  int code = 0;
  bool ok() const { return error.empty(); }
};

BoundedJson parseBoundedJson(std::string_view text);

}  // namespace zen
