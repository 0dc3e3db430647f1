// A plug-in's method table: each method name beside the handler that
// answers it, as the VPN channel declares its methods. Main queue only.
#pragma once

#include <cstddef>
#include <string_view>

namespace zen {

template <typename Handler>
struct MethodEntry {
  std::string_view method;
  Handler handler;
};

// The handler of `method` (exact, case-sensitive), or null for a name the
// table does not hold.
template <typename Handler, size_t N>
const Handler* findMethod(const MethodEntry<Handler> (&table)[N],
                          std::string_view method) {
  for (const MethodEntry<Handler>& entry : table) {
    if (entry.method == method) return &entry.handler;
  }
  return nullptr;
}

}  // namespace zen
