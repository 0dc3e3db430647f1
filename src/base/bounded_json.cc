/*
 * Parses JSON under two limits. A plain scan of the text refuses deep nesting before the parser
 * builds anything, and a walk over the parsed value then refuses integers above int64's maximum.
 * That walk recurses, which the first check keeps to a bounded depth.
 */
#include "base/bounded_json.h"

#include <cstdint>

namespace zen {
namespace {

// The deepest nesting of arrays and objects, counted outside strings; it
// stops counting once past the limit.
int nestingDepth(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      // The character after a backslash is skipped, so \" does not end the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > kMaxJsonDepth) return deepest;
    } else if (c == ']' || c == '}') {
      // Surplus closers can take this below zero, but the parser refuses such text at the first of
      // them.
      --depth;
    }
  }
  return deepest;
}

bool hasHugeInteger(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    // The parser keeps non-negative integers as unsigned, so 9223372036854775808 arrives here
    // intact and is refused.
    return value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX);
  }
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (hasHugeInteger(item)) return true;
    }
  }
  return false;
}

}  // namespace

BoundedJson parseBoundedJson(std::string_view text) {
  BoundedJson out;
  if (nestingDepth(text) > kMaxJsonDepth) {
    out.error =
        "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return out;
  }
  try {
    out.value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    out.error = e.what();
    out.code = e.id;
    return out;
  }
  if (hasHugeInteger(out.value)) {
    out.value = nullptr;
    out.error = "an integer beyond the range of int64";
  }
  return out;
}

}  // namespace zen
