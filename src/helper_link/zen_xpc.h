// ZENXPC: the helper build that this application carries, read once from the
// bundle's information keys. Plain value type.
#pragma once

#include <string>

namespace zen {

class Bundle;

inline constexpr char kHelperShortVersionKey[] =
    "HelperCFBundleShortVersionString";
inline constexpr char kHelperBuildKey[] = "HelperCFBundleVersion";

struct ZENXPC {
  std::string ver;  // the helper's version text
  std::string bld;  // the helper's build, compared with the installed one

  // Each value is the empty text when its key is missing or not text.
  static ZENXPC fromBundle(const Bundle& bundle);
};

}  // namespace zen
