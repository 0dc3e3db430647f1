// The standard codec's encoder and decoder as they were before the flat-list
// work (commit 6d43c70), kept verbatim as the benchmark's baseline so that
// the speed-up is measured in the same run. Not used by the host.
#include "bench/frozen_codec.h"

#include <bit>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "engine/standard_codec.h"

namespace zen::bench::frozen {
namespace {

using engine::DecodeError;
using engine::EncodableEntry;
using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;
using engine::EncodableVariant;
using engine::StandardMessageCodec;

bool isValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t length = 0;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;   // overlong
      if (c == 0xED) high = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;   // overlong
      if (c == 0xF4) high = 0x8F;  // past U+10FFFF
    } else {
      return false;
    }
    if (static_cast<size_t>(end - p) < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (size_t i = 2; i < length; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += length;
  }
  return true;
}

class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}

  void putByte(uint8_t b) { out_.push_back(b); }
  void putBytes(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    out_.insert(out_.end(), p, p + n);
  }
  template <typename T>
  void putScalar(T value) {
    // The engine's wire is little-endian, as is every host this builds for.
    static_assert(std::endian::native == std::endian::little);
    putBytes(&value, sizeof value);
  }
  void alignTo(size_t alignment) {
    const size_t mod = out_.size() % alignment;
    if (mod != 0) out_.resize(out_.size() + alignment - mod, 0);
  }
  // Sizes below 254 take one byte; 254 escapes a 16-bit and 255 a 32-bit
  // size.
  void putSize(size_t size);

 private:
  std::vector<uint8_t>& out_;
};

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return bytes_.size() - pos_; }
  bool atEnd() const { return pos_ == bytes_.size(); }

  // Each read returns false, consuming nothing, when the bytes run out.
  bool readByte(uint8_t& out) {
    if (remaining() < 1) return false;
    out = bytes_[pos_++];
    return true;
  }
  template <typename T>
  bool readScalar(T& out) {
    if (remaining() < sizeof(T)) return false;
    std::memcpy(&out, bytes_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return true;
  }
  bool readInto(void* dest, size_t n) {
    if (remaining() < n) return false;
    if (n != 0) std::memcpy(dest, bytes_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  const uint8_t* peek(size_t n) const {
    return remaining() < n ? nullptr : bytes_.data() + pos_;
  }
  void skip(size_t n) { pos_ += n; }
  bool alignTo(size_t alignment) {
    const size_t mod = pos_ % alignment;
    if (mod == 0) return true;
    const size_t pad = alignment - mod;
    if (remaining() < pad) return false;
    pos_ += pad;
    return true;
  }
  bool readSize(size_t& out);

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

inline void ByteWriter::putSize(size_t size) {
  if (size < 254) {
    putByte(static_cast<uint8_t>(size));
  } else if (size <= 0xffff) {
    putByte(254);
    putScalar(static_cast<uint16_t>(size));
  } else {
    putByte(255);
    putScalar(static_cast<uint32_t>(size));
  }
}

inline bool ByteReader::readSize(size_t& out) {
  uint8_t first = 0;
  if (!readByte(first)) return false;
  if (first < 254) {
    out = first;
    return true;
  }
  if (first == 254) {
    uint16_t size = 0;
    if (!readScalar(size)) return false;
    out = size;
    return true;
  }
  uint32_t size = 0;
  if (!readScalar(size)) return false;
  out = size;
  return true;
}

void writeValue(ByteWriter& writer, const EncodableValue& value);

using Tag = StandardMessageCodec::Tag;

template <typename T>
void writeTypedList(ByteWriter& writer, Tag tag, const std::vector<T>& list) {
  writer.putByte(tag);
  writer.putSize(list.size());
  // The interface's reader aligns even an empty list, so the writer must pad
  // it too.
  if constexpr (sizeof(T) > 1) writer.alignTo(sizeof(T));
  writer.putBytes(list.data(), list.size() * sizeof(T));
}

struct Visitor {
  ByteWriter& writer;

  void operator()(std::monostate) const { writer.putByte(Tag::kNull); }
  void operator()(bool b) const {
    writer.putByte(b ? Tag::kTrue : Tag::kFalse);
  }
  void operator()(int32_t v) const {
    writer.putByte(Tag::kInt32);
    writer.putScalar(v);
  }
  void operator()(int64_t v) const {
    writer.putByte(Tag::kInt64);
    writer.putScalar(v);
  }
  void operator()(double v) const {
    writer.putByte(Tag::kFloat64);
    writer.alignTo(8);
    writer.putScalar(v);
  }
  void operator()(const std::string& s) const {
    writer.putByte(Tag::kString);
    writer.putSize(s.size());
    writer.putBytes(s.data(), s.size());
  }
  void operator()(const std::vector<uint8_t>& v) const {
    writeTypedList(writer, Tag::kUint8List, v);
  }
  void operator()(const std::vector<int32_t>& v) const {
    writeTypedList(writer, Tag::kInt32List, v);
  }
  void operator()(const std::vector<int64_t>& v) const {
    writeTypedList(writer, Tag::kInt64List, v);
  }
  void operator()(const std::vector<double>& v) const {
    writeTypedList(writer, Tag::kFloat64List, v);
  }
  void operator()(const std::vector<float>& v) const {
    writeTypedList(writer, Tag::kFloat32List, v);
  }
  void operator()(const EncodableList& list) const {
    writer.putByte(Tag::kList);
    writer.putSize(list.size());
    for (const EncodableValue& item : list) {
      writeValue(writer, item);
    }
  }
  void operator()(const EncodableMap& map) const {
    writer.putByte(Tag::kMap);
    writer.putSize(map.size());
    for (const EncodableEntry& entry : map) {
      writeValue(writer, entry.key);
      writeValue(writer, entry.value);
    }
  }
  // The variant grew an alternative after this copy was frozen; no case of
  // the benchmark holds one.
  void operator()(const engine::CustomValue& custom) const {
    writer.putByte(custom.type());
    writeValue(writer, custom.value());
  }
};

// Decoding writes straight into the caller's value: containers are sized once
// and filled in place, never built aside and copied.
class Decoder {
 public:
  Decoder(ByteReader& reader, DecodeError& error)
      : reader_(reader), error_(error) {}

  bool read(EncodableValue& out, int depth) {
    const size_t start = reader_.position();
    uint8_t tag = 0;
    if (!reader_.readByte(tag)) return fail("truncated: expected a type tag");
    switch (tag) {
      case Tag::kNull:
        out = std::monostate{};
        return true;
      case Tag::kTrue:
        out = true;
        return true;
      case Tag::kFalse:
        out = false;
        return true;
      case Tag::kInt32:
        return readScalar<int32_t>(out, "int32");
      case Tag::kInt64:
        return readScalar<int64_t>(out, "int64");
      case Tag::kFloat64:
        if (!reader_.alignTo(8)) return fail("truncated: float64 padding");
        return readScalar<double>(out, "float64");
      case Tag::kString:
        return readString(out);
      case Tag::kUint8List:
        return readTypedList<uint8_t>(out, "uint8 list");
      case Tag::kInt32List:
        return readTypedList<int32_t>(out, "int32 list");
      case Tag::kInt64List:
        return readTypedList<int64_t>(out, "int64 list");
      case Tag::kFloat64List:
        return readTypedList<double>(out, "float64 list");
      case Tag::kFloat32List:
        return readTypedList<float>(out, "float32 list");
      case Tag::kList:
        return readList(out, depth);
      case Tag::kMap:
        return readMap(out, depth);
      default:
        error_.offset = start;
        error_.message = "unknown type tag " + std::to_string(tag);
        return false;
    }
  }

 private:
  bool fail(std::string message) {
    error_.offset = reader_.position();
    error_.message = std::move(message);
    return false;
  }

  // A size is read together with the smallest number of bytes its elements
  // need, so a size past the end is refused before anything is allocated.
  bool readSize(size_t& size, size_t minBytesEach, const char* what) {
    if (!reader_.readSize(size)) {
      return fail(std::string("truncated: size of ") + what);
    }
    if (minBytesEach != 0 && size > reader_.remaining() / minBytesEach) {
      return fail(std::string("size past the end: ") + what + " of " +
                  std::to_string(size));
    }
    return true;
  }

  template <typename T>
  bool readScalar(EncodableValue& out, const char* what) {
    T value{};
    if (!reader_.readScalar(value)) {
      return fail(std::string("truncated: ") + what);
    }
    out = value;
    return true;
  }

  bool readString(EncodableValue& out) {
    size_t size = 0;
    if (!readSize(size, 1, "string")) return false;
    const char* data = reinterpret_cast<const char*>(reader_.peek(size));
    const std::string_view view(data, size);
    if (!isValidUtf8(view)) return fail("string is not valid UTF-8");
    out = std::string(view);
    reader_.skip(size);
    return true;
  }

  template <typename T>
  bool readTypedList(EncodableValue& out, const char* what) {
    size_t size = 0;
    if (!reader_.readSize(size)) {
      return fail(std::string("truncated: size of ") + what);
    }
    if (sizeof(T) > 1 && !reader_.alignTo(sizeof(T))) {
      return fail(std::string("truncated: padding of ") + what);
    }
    if (size > reader_.remaining() / sizeof(T)) {
      return fail(std::string("size past the end: ") + what + " of " +
                  std::to_string(size));
    }
    std::vector<T>& list = out.emplace<std::vector<T>>(size);
    reader_.readInto(list.data(), size * sizeof(T));
    return true;
  }

  bool readList(EncodableValue& out, int depth) {
    if (depth >= StandardMessageCodec::kMaxDepth)
      return fail("nested too deep");
    size_t size = 0;
    if (!readSize(size, 1, "list")) return false;
    EncodableList& list = out.emplace<EncodableList>(size);
    for (EncodableValue& item : list) {
      if (!read(item, depth + 1)) return false;
    }
    return true;
  }

  bool readMap(EncodableValue& out, int depth) {
    if (depth >= StandardMessageCodec::kMaxDepth)
      return fail("nested too deep");
    size_t size = 0;
    if (!readSize(size, 2, "map")) return false;
    EncodableMap& map = out.emplace<EncodableMap>();
    map.reserve(size);
    for (size_t i = 0; i < size; ++i) {
      EncodableValue key;
      if (!read(key, depth + 1)) return false;
      EncodableValue value;
      if (!read(value, depth + 1)) return false;
      map.append(std::move(key), std::move(value));
    }
    return true;
  }

  ByteReader& reader_;
  DecodeError& error_;
};

void writeValue(ByteWriter& writer, const EncodableValue& value) {
  std::visit(Visitor{writer}, static_cast<const EncodableVariant&>(value));
}

}  // namespace

std::vector<uint8_t> encodeSuccessEnvelope(const EncodableValue& value) {
  std::vector<uint8_t> bytes{0};
  ByteWriter writer(bytes);
  writeValue(writer, value);
  return bytes;
}

bool decodeSuccessEnvelope(std::span<const uint8_t> bytes,
                           EncodableValue& out) {
  ByteReader reader(bytes);
  uint8_t kind = 0;
  if (!reader.readByte(kind) || kind != 0) return false;
  DecodeError error;
  return Decoder(reader, error).read(out, 0) && reader.atEnd();
}

}  // namespace zen::bench::frozen
