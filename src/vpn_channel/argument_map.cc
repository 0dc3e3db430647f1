/*
 * Checks a call's arguments once in read() and keeps only a pointer to the map, or null if an
 * entry does not fit; the lookups then all go through find(), which turns that null into an absent
 * key.
 */
#include "vpn_channel/argument_map.h"

namespace zen {

using engine::EncodableMap;
using engine::EncodableValue;

ArgumentMap ArgumentMap::read(const EncodableValue& arguments) {
  const EncodableMap* map = arguments.getIf<EncodableMap>();
  if (!map) return ArgumentMap(nullptr);
  for (const engine::EncodableEntry& entry : *map) {
    if (!entry.key.getIf<std::string>()) return ArgumentMap(nullptr);
    if (!entry.value.getIf<std::string>() && !entry.value.isNull()) {
      return ArgumentMap(nullptr);
    }
  }
  return ArgumentMap(map);
}

const std::string* ArgumentMap::find(std::string_view key) const {
  if (!map_) return nullptr;
  const EncodableValue* value = map_->find(key);
  // A missing key and a null value both end as a null pointer, so callers cannot tell them apart.
  return value ? value->getIf<std::string>() : nullptr;
}

std::optional<std::string> ArgumentMap::text(std::string_view key) const {
  const std::string* value = find(key);
  if (!value) return std::nullopt;
  return *value;
}

bool ArgumentMap::presentAndNonEmpty(std::string_view key) const {
  const std::string* value = find(key);
  return value && !value->empty();
}

bool ArgumentMap::exactlyTrue(std::string_view key) const {
  const std::string* value = find(key);
  return value && *value == "true";
}

}  // namespace zen
