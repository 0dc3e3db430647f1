// The engine's standard message codec: EncodableValue <-> bytes, byte-exact
// with the engine's wire format. Stateless; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/encodable_value.h"

namespace zen::engine {

// Why some bytes did not decode, and where.
struct DecodeError {
  std::string message;
  size_t offset = 0;
  std::string describe() const;
};

// Either a value or the reason there is none.
template <typename T>
class DecodeResult {
 public:
  // Implicit, so a decoder returns either its value or its error.
  DecodeResult(T value)  // NOLINT(google-explicit-constructor)
      : value_(std::move(value)), ok_(true) {}
  DecodeResult(DecodeError error)  // NOLINT(google-explicit-constructor)
      : error_(std::move(error)) {}
  bool ok() const { return ok_; }
  T& value() { return value_; }
  const T& value() const { return value_; }
  const DecodeError& error() const { return error_; }

 private:
  T value_{};
  DecodeError error_;
  bool ok_ = false;
};

class ByteReader;
class ByteWriter;

class StandardMessageCodec {
 public:
  // The codec's type tags on the wire.
  enum Tag : uint8_t {
    kNull = 0,
    kTrue = 1,
    kFalse = 2,
    kInt32 = 3,
    kInt64 = 4,
    kLargeInt = 5,  // Retired by the engine; never written, refused on read.
    kFloat64 = 6,
    kString = 7,
    kUint8List = 8,
    kInt32List = 9,
    kInt64List = 10,
    kFloat64List = 11,
    kList = 12,
    kMap = 13,
    kFloat32List = 14,
  };

  // The first tag a generated message API may give a type of its own.
  static constexpr uint8_t kFirstCustomTag = 128;
  // Whether a decoder reads the tags of such types (as CustomValue) or
  // refuses them as unknown, as the standard codec does.
  enum class CustomTypes { kRefused, kAccepted };

  // Deeper nesting than this is refused rather than risking the stack on
  // hostile input; no message of this system comes near it.
  static constexpr int kMaxDepth = 256;

  static std::vector<uint8_t> encodeMessage(const EncodableValue& value);
  // A whole message: exactly one value and no trailing bytes.
  static DecodeResult<EncodableValue> decodeMessage(
      std::span<const uint8_t> bytes,
      CustomTypes customTypes = CustomTypes::kRefused);

  // The pieces the method codec builds on.
  static void writeValue(ByteWriter& writer, const EncodableValue& value);
  static bool readValue(ByteReader& reader, EncodableValue& out,
                        DecodeError& error,
                        CustomTypes customTypes = CustomTypes::kRefused);
};

}  // namespace zen::engine
