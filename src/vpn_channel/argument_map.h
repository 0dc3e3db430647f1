// ArgumentMap: a call's arguments read as a map from text keys to optional
// texts. Reads a value it does not own; use it within the call. Main queue.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/encodable_value.h"

namespace zen {

class ArgumentMap {
 public:
  // Arguments that are missing or not such a map (a key that is not text, or
  // any value that is a number, Boolean, list or map) read as absent for
  // every key. A null value reads as absent for its key alone.
  static ArgumentMap read(const engine::EncodableValue& arguments);
  // A temporary would leave the map pointing at freed memory.
  static ArgumentMap read(const engine::EncodableValue&& arguments) = delete;

  bool readable() const { return map_ != nullptr; }

  // The value as it stands: no trimming, folding or conversion.
  std::optional<std::string> text(std::string_view key) const;
  // True when the value is present and not empty, whatever the text.
  bool presentAndNonEmpty(std::string_view key) const;
  // True only for the text "true", exactly.
  bool exactlyTrue(std::string_view key) const;

 private:
  explicit ArgumentMap(const engine::EncodableMap* map) : map_(map) {}
  const std::string* find(std::string_view key) const;

  const engine::EncodableMap* map_;
};

}  // namespace zen
