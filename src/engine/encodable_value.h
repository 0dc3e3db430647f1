// EncodableValue: the values the engine's standard codec carries. Plain value
// types; any thread may use its own copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zen::engine {

class EncodableValue;
struct EncodableEntry;

using EncodableList = std::vector<EncodableValue>;

// A map that keeps the order of its entries, as the interface's maps do, so
// that what was decoded encodes back to the same bytes. Lookups see the last
// entry for a key, as a map built from the same bytes on the interface side
// would.
// Its members that need a whole entry are defined below EncodableEntry, so
// that every compiler sees the entry complete where they are instantiated.
class EncodableMap {
 public:
  using const_iterator = std::vector<EncodableEntry>::const_iterator;

  EncodableMap();
  EncodableMap(std::initializer_list<EncodableEntry> entries);
  EncodableMap(const EncodableMap&);
  EncodableMap(EncodableMap&&) noexcept;
  EncodableMap& operator=(const EncodableMap&);
  EncodableMap& operator=(EncodableMap&&) noexcept;
  ~EncodableMap();

  const EncodableValue* find(const EncodableValue& key) const;
  const EncodableValue* find(std::string_view key) const;
  const EncodableValue* find(const char* key) const {
    return find(std::string_view(key));
  }
  // Replaces the value of an existing key, or appends the entry.
  void set(EncodableValue key, EncodableValue value);
  // Appends without looking for the key (decoding keeps duplicates so the
  // bytes round-trip).
  void append(EncodableValue key, EncodableValue value);
  void reserve(size_t n);

  size_t size() const;
  bool empty() const;
  const std::vector<EncodableEntry>& entries() const { return entries_; }
  const_iterator begin() const;
  const_iterator end() const;

  friend bool operator==(const EncodableMap& a, const EncodableMap& b);

 private:
  std::vector<EncodableEntry> entries_;
};

// A value of a type that a generated message API adds to the standard ones,
// under a tag of 128 or more: the tag and the one standard value that
// follows it on the wire (an enum's index, a data class's list of fields).
// Only a decoder told to accept such types reads one; the standard codec
// refuses their tags.
class CustomValue {
 public:
  CustomValue(uint8_t type, EncodableValue value);
  uint8_t type() const { return type_; }
  const EncodableValue& value() const;

  friend bool operator==(const CustomValue& a, const CustomValue& b);

 private:
  uint8_t type_;
  // Exactly one value: a list only because its type is not complete here.
  EncodableList boxed_;
};

using EncodableVariant =
    std::variant<std::monostate, bool, int32_t, int64_t, double, std::string,
                 std::vector<uint8_t>, std::vector<int32_t>,
                 std::vector<int64_t>, std::vector<double>, EncodableList,
                 EncodableMap, std::vector<float>, CustomValue>;

class EncodableValue : public EncodableVariant {
 public:
  using EncodableVariant::EncodableVariant;
  EncodableValue() = default;
  // Without these a literal would pick bool or an ambiguous integer. Implicit
  // like the variant's own, so values read as literals in maps and lists.
  // NOLINTNEXTLINE(google-explicit-constructor)
  EncodableValue(const char* s) : EncodableVariant(std::string(s)) {}
  // NOLINTNEXTLINE(google-explicit-constructor)
  EncodableValue(std::string_view s) : EncodableVariant(std::string(s)) {}

  bool isNull() const { return std::holds_alternative<std::monostate>(*this); }

  template <typename T>
  const T* getIf() const {
    return std::get_if<T>(this);
  }
};

struct EncodableEntry {
  EncodableValue key;
  EncodableValue value;
  friend bool operator==(const EncodableEntry&,
                         const EncodableEntry&) = default;
};

inline EncodableMap::EncodableMap() = default;
inline EncodableMap::EncodableMap(std::initializer_list<EncodableEntry> entries)
    : entries_(entries) {}
inline EncodableMap::EncodableMap(const EncodableMap&) = default;
inline EncodableMap::EncodableMap(EncodableMap&&) noexcept = default;
inline EncodableMap& EncodableMap::operator=(const EncodableMap&) = default;
inline EncodableMap& EncodableMap::operator=(EncodableMap&&) noexcept = default;
inline EncodableMap::~EncodableMap() = default;
inline size_t EncodableMap::size() const { return entries_.size(); }
inline bool EncodableMap::empty() const { return entries_.empty(); }
inline EncodableMap::const_iterator EncodableMap::begin() const {
  return entries_.begin();
}
inline EncodableMap::const_iterator EncodableMap::end() const {
  return entries_.end();
}

inline bool operator==(const EncodableMap& a, const EncodableMap& b) {
  return a.entries_ == b.entries_;
}

// A text that may be absent: the text, or null.
inline EncodableValue nullableText(const std::optional<std::string>& text) {
  return text ? EncodableValue(*text) : EncodableValue();
}

// The text under `key`; none when it is absent or not a text.
inline const std::string* textIn(const EncodableMap& map,
                                 std::string_view key) {
  const EncodableValue* value = map.find(key);
  return value ? value->getIf<std::string>() : nullptr;
}

// An integer of either width (the other side writes the smaller one that
// fits); none for any other value.
inline std::optional<int64_t> anyInteger(const EncodableValue& value) {
  if (const auto* i = value.getIf<int32_t>()) return *i;
  if (const auto* i = value.getIf<int64_t>()) return *i;
  return std::nullopt;
}

// The flag under `key`; none when it is absent or not a flag.
inline std::optional<bool> flagIn(const EncodableMap& map,
                                  std::string_view key) {
  const EncodableValue* value = map.find(key);
  const bool* flag = value ? value->getIf<bool>() : nullptr;
  return flag ? std::optional<bool>(*flag) : std::nullopt;
}

// The integer of either width under `key`; none otherwise.
inline std::optional<int64_t> integerIn(const EncodableMap& map,
                                        std::string_view key) {
  const EncodableValue* value = map.find(key);
  return value ? anyInteger(*value) : std::nullopt;
}

// The number under `key`, a double or an integer of either width (the
// other side writes whole numbers as integers); none otherwise.
inline std::optional<double> numberIn(const EncodableMap& map,
                                      std::string_view key) {
  const EncodableValue* value = map.find(key);
  if (!value) return std::nullopt;
  if (const auto* d = value->getIf<double>()) return *d;
  if (auto i = anyInteger(*value)) return static_cast<double>(*i);
  return std::nullopt;
}

// `value` when it is a map, else the empty map: a call's arguments, which
// the other side may leave out.
inline const EncodableMap& mapOrEmpty(const EncodableValue& value) {
  static const EncodableMap kEmpty;
  const auto* map = value.getIf<EncodableMap>();
  return map ? *map : kEmpty;
}

// An integer as the engine's other side writes one: 32 bits when it fits,
// 64 otherwise.
inline EncodableValue smallestInteger(int64_t value) {
  if (value >= INT32_MIN && value <= INT32_MAX) {
    return EncodableValue(static_cast<int32_t>(value));
  }
  return EncodableValue(value);
}

inline CustomValue::CustomValue(uint8_t type, EncodableValue value)
    : type_(type), boxed_{std::move(value)} {}
inline const EncodableValue& CustomValue::value() const {
  return boxed_.front();
}
inline bool operator==(const CustomValue& a, const CustomValue& b) {
  return a.type_ == b.type_ && a.boxed_ == b.boxed_;
}

}  // namespace zen::engine
