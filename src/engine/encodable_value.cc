#include "engine/encodable_value.h"

#include <utility>

namespace zen::engine {

const EncodableValue* EncodableMap::find(const EncodableValue& key) const {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

const EncodableValue* EncodableMap::find(std::string_view key) const {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    const std::string* text = it->key.getIf<std::string>();
    if (text && *text == key) return &it->value;
  }
  return nullptr;
}

void EncodableMap::set(EncodableValue key, EncodableValue value) {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->key == key) {
      it->value = std::move(value);
      return;
    }
  }
  append(std::move(key), std::move(value));
}

void EncodableMap::append(EncodableValue key, EncodableValue value) {
  entries_.push_back(EncodableEntry{std::move(key), std::move(value)});
}

void EncodableMap::reserve(size_t n) { entries_.reserve(n); }

}  // namespace zen::engine
