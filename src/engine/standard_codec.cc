#include "engine/standard_codec.h"

#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "base/utf8.h"
#include "engine/byte_stream.h"

namespace zen::engine {
namespace {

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
  void operator()(int32_t v) const { writer.putTaggedScalar(Tag::kInt32, v); }
  void operator()(int64_t v) const { writer.putTaggedScalar(Tag::kInt64, v); }
  void operator()(double v) const {
    writer.putByte(Tag::kFloat64);
    writer.alignTo(8);
    writer.putScalar(v);
  }
  void operator()(const std::string& s) const {
    writer.putTaggedBytes(Tag::kString, s.data(), s.size());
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
      // The common scalars without a dispatch through the variant's table.
      if (const auto* i = std::get_if<int32_t>(&item)) {
        writer.putTaggedScalar(Tag::kInt32, *i);
      } else if (const auto* text = std::get_if<std::string>(&item)) {
        (*this)(*text);
      } else {
        StandardMessageCodec::writeValue(writer, item);
      }
    }
  }
  void operator()(const EncodableMap& map) const {
    writer.putByte(Tag::kMap);
    writer.putSize(map.size());
    for (const EncodableEntry& entry : map) {
      StandardMessageCodec::writeValue(writer, entry.key);
      StandardMessageCodec::writeValue(writer, entry.value);
    }
  }
  void operator()(const CustomValue& custom) const {
    writer.putByte(custom.type());
    StandardMessageCodec::writeValue(writer, custom.value());
  }
};

// Decoding writes straight into the caller's value: containers are sized once
// and filled in place, never built aside and copied.
class Decoder {
 public:
  Decoder(ByteReader& reader, DecodeError& error,
          StandardMessageCodec::CustomTypes customTypes)
      : reader_(reader), error_(error), customTypes_(customTypes) {}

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
        if (tag >= StandardMessageCodec::kFirstCustomTag &&
            customTypes_ == StandardMessageCodec::CustomTypes::kAccepted) {
          return readCustom(out, tag, depth);
        }
        return failUnknownTag(tag, start);
    }
  }

 private:
  // Out of line and cold, so that the hot paths keep a small frame.
  [[gnu::noinline, gnu::cold]] bool fail(std::string message) {
    error_.offset = reader_.position();
    error_.message = std::move(message);
    return false;
  }
  [[gnu::noinline, gnu::cold]] bool fail(const char* message) {
    return fail(std::string(message));
  }
  [[gnu::noinline, gnu::cold]] bool fail(const char* prefix, const char* what) {
    return fail(std::string(prefix) + what);
  }
  [[gnu::noinline, gnu::cold]] bool failUnknownTag(uint8_t tag, size_t start) {
    error_.offset = start;
    error_.message = "unknown type tag " + std::to_string(tag);
    return false;
  }
  [[gnu::noinline, gnu::cold]] bool failPastEnd(const char* what, size_t size) {
    return fail(std::string("size past the end: ") + what + " of " +
                std::to_string(size));
  }

  // A size is read together with the smallest number of bytes its elements
  // need, so a size past the end is refused before anything is allocated.
  bool readSize(size_t& size, size_t minBytesEach, const char* what) {
    if (!reader_.readSize(size)) return fail("truncated: size of ", what);
    if (minBytesEach != 0 && size > reader_.remaining() / minBytesEach) {
      return failPastEnd(what, size);
    }
    return true;
  }

  template <typename T>
  bool readScalar(EncodableValue& out, const char* what) {
    T value{};
    if (!reader_.readScalar(value)) return fail("truncated: ", what);
    out.emplace<T>(value);
    return true;
  }

  bool readString(EncodableValue& out) {
    size_t size = 0;
    if (!readSize(size, 1, "string")) return false;
    const char* data = reinterpret_cast<const char*>(reader_.peek(size));
    if (!isValidUtf8(std::string_view(data, size))) {
      return fail("string is not valid UTF-8");
    }
    // Built in place, copied once; a string already there (a list's fresh
    // item) is assigned without a second trip through the variant.
    if (auto* text = std::get_if<std::string>(&out)) {
      text->assign(data, size);
    } else {
      out.emplace<std::string>(data, size);
    }
    reader_.skip(size);
    return true;
  }

  template <typename T>
  bool readTypedList(EncodableValue& out, const char* what) {
    size_t size = 0;
    if (!reader_.readSize(size)) return fail("truncated: size of ", what);
    if (sizeof(T) > 1 && !reader_.alignTo(sizeof(T))) {
      return fail("truncated: padding of ", what);
    }
    if (size > reader_.remaining() / sizeof(T)) return failPastEnd(what, size);
    std::vector<T>& list = out.emplace<std::vector<T>>(size);
    reader_.readInto(list.data(), size * sizeof(T));
    return true;
  }

  bool readList(EncodableValue& out, int depth) {
    if (depth >= StandardMessageCodec::kMaxDepth)
      return fail("nested too deep");
    size_t size = 0;
    if (!readSize(size, 1, "list")) return false;
    EncodableList& list = out.emplace<EncodableList>();
    list.reserve(size);
    for (size_t i = 0; i < size; ++i) {
      // Each item is built where it lives; the common scalars straight from
      // the bytes, anything else through the general reader.
      const uint8_t* tag = reader_.peek(1 + sizeof(int32_t));
      if (tag && *tag == Tag::kInt32) {
        int32_t value;
        std::memcpy(&value, tag + 1, sizeof value);
        reader_.skip(1 + sizeof value);
        list.emplace_back(value);
        continue;
      }
      if (tag && *tag == Tag::kString) {
        reader_.skip(1);
        if (!readString(list.emplace_back(std::in_place_type<std::string>)))
          return false;
        continue;
      }
      if (!read(list.emplace_back(), depth + 1)) return false;
    }
    return true;
  }

  bool readCustom(EncodableValue& out, uint8_t tag, int depth) {
    if (depth >= StandardMessageCodec::kMaxDepth)
      return fail("nested too deep");
    EncodableValue value;
    if (!read(value, depth + 1)) return false;
    out.emplace<CustomValue>(tag, std::move(value));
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
  const StandardMessageCodec::CustomTypes customTypes_;
};

}  // namespace

std::string DecodeError::describe() const {
  return message + " (at byte " + std::to_string(offset) + ")";
}

void StandardMessageCodec::writeValue(ByteWriter& writer,
                                      const EncodableValue& value) {
  std::visit(Visitor{writer}, static_cast<const EncodableVariant&>(value));
}

bool StandardMessageCodec::readValue(ByteReader& reader, EncodableValue& out,
                                     DecodeError& error,
                                     CustomTypes customTypes) {
  return Decoder(reader, error, customTypes).read(out, 0);
}

std::vector<uint8_t> StandardMessageCodec::encodeMessage(
    const EncodableValue& value) {
  ByteWriter writer;
  writeValue(writer, value);
  return std::move(writer).take();
}

DecodeResult<EncodableValue> StandardMessageCodec::decodeMessage(
    std::span<const uint8_t> bytes, CustomTypes customTypes) {
  ByteReader reader(bytes);
  EncodableValue value;
  DecodeError error;
  if (!readValue(reader, value, error, customTypes)) return error;
  if (!reader.atEnd()) {
    return DecodeError{"trailing bytes after the value", reader.position()};
  }
  return value;
}

}  // namespace zen::engine
