#include "engine/standard_codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/hex.h"

namespace zen::engine {
namespace {

using ::testing::HasSubstr;
using zen::testing::hex;
using zen::testing::toHex;

struct Vector {
  const char* name;
  EncodableValue value;
  const char* bytes;
  // Keeps test listings readable: the case's name, not its raw bytes.
  friend void PrintTo(const Vector& v, std::ostream* os) { *os << v.name; }
};

// Each value's exact bytes on the engine's wire.
const Vector kVectors[] = {
    {"null", EncodableValue(), "00"},
    {"true", true, "01"},
    {"false", false, "02"},
    {"int32", int32_t{1}, "03 01000000"},
    {"negative int32", int32_t{-2}, "03 feffffff"},
    {"int64", int64_t{1} << 32, "04 0000000001000000"},
    {"float64 padded to 8", 1.0, "06 00000000000000 000000000000f03f"},
    {"negative zero", -0.0, "06 00000000000000 0000000000000080"},
    {"float64 already aligned in a list", EncodableList{int32_t{1}, 1.5},
     "0c 02 03 01000000 06 000000000000f83f"},
    {"empty string", "", "07 00"},
    {"string", "hello", "07 05 68656c6c6f"},
    {"UTF-8 string", "\xc3\xa9", "07 02 c3a9"},
    {"string that starts with U+FEFF", "\xef\xbb\xbfk", "07 04 efbbbf6b"},
    {"uint8 list", std::vector<uint8_t>{1, 2, 3}, "08 03 010203"},
    {"empty uint8 list", std::vector<uint8_t>{}, "08 00"},
    {"int32 list", std::vector<int32_t>{1}, "09 01 0000 01000000"},
    {"empty int32 list keeps its padding", std::vector<int32_t>{},
     "09 00 0000"},
    {"int64 list", std::vector<int64_t>{-1},
     "0a 01 000000000000 ffffffffffffffff"},
    {"empty int64 list keeps its padding", std::vector<int64_t>{},
     "0a 00 000000000000"},
    {"float64 list", std::vector<double>{0.5},
     "0b 01 000000000000 000000000000e03f"},
    {"empty float64 list keeps its padding", std::vector<double>{},
     "0b 00 000000000000"},
    {"float32 list", std::vector<float>{1.0f}, "0e 01 0000 0000803f"},
    {"empty float32 list keeps its padding", std::vector<float>{},
     "0e 00 0000"},
    {"list", EncodableList{"a", int32_t{1}}, "0c 02 07 01 61 03 01000000"},
    {"empty list", EncodableList{}, "0c 00"},
    {"map with a null value", EncodableMap{{"k", EncodableValue()}},
     "0d 01 07 01 6b 00"},
    {"map keeps insertion order",
     EncodableMap{{"b", int32_t{1}}, {"a", int32_t{2}}},
     "0d 02 07 01 62 03 01000000 07 01 61 03 02000000"},
    {"int32 list after an odd prefix",
     EncodableList{true, std::vector<int32_t>{7}},
     "0c 02 01 09 01 000000 07000000"},
};

class CodecVectorTest : public ::testing::TestWithParam<Vector> {};

TEST_P(CodecVectorTest, EncodesExactlyAndDecodesBack) {
  const Vector& v = GetParam();
  EXPECT_EQ(toHex(StandardMessageCodec::encodeMessage(v.value)),
            toHex(hex(v.bytes)));
  auto decoded = StandardMessageCodec::decodeMessage(hex(v.bytes));
  ASSERT_TRUE(decoded.ok()) << decoded.error().describe();
  EXPECT_EQ(decoded.value(), v.value);
}

INSTANTIATE_TEST_SUITE_P(Wire, CodecVectorTest, ::testing::ValuesIn(kVectors),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& c : name) {
                             if (!isalnum(static_cast<unsigned char>(c))) {
                               c = '_';
                             }
                           }
                           return name;
                         });

// Sizes of 254 and more escape into 16- and 32-bit forms.
TEST(CodecSizeTest, SizeEscapes) {
  struct Case {
    size_t size;
    const char* prefix;
  } cases[] = {
      {253, "07 fd"},
      {254, "07 fe fe00"},
      {0xffff, "07 fe ffff"},
      {0x10000, "07 ff 00000100"},
  };
  for (const Case& c : cases) {
    const std::string text(c.size, 'x');
    const auto bytes = StandardMessageCodec::encodeMessage(text);
    const auto prefix = hex(c.prefix);
    ASSERT_EQ(bytes.size(), prefix.size() + c.size) << c.size;
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), bytes.begin()))
        << c.size << ": " << toHex({bytes.begin(), bytes.begin() + 8});
    auto decoded = StandardMessageCodec::decodeMessage(bytes);
    ASSERT_TRUE(decoded.ok()) << c.size;
    EXPECT_EQ(decoded.value(), EncodableValue(text));
  }
}

// Short texts are copied in overlapping fixed-width pieces: every length
// around the piece widths, with a different byte at each position, must come
// out exactly, alone and as a list's item (which the reader takes apart
// separately).
TEST(CodecSizeTest, ShortTextsKeepEveryByte) {
  for (size_t size = 0; size <= 33; ++size) {
    std::string text;
    for (size_t i = 0; i < size; ++i) text.push_back(char('a' + i % 26));
    std::vector<uint8_t> expected = {0x07, uint8_t(size)};
    expected.insert(expected.end(), text.begin(), text.end());
    EXPECT_EQ(StandardMessageCodec::encodeMessage(text), expected) << size;

    const EncodableValue list = EncodableList{text, int32_t{7}, text};
    auto decoded = StandardMessageCodec::decodeMessage(
        StandardMessageCodec::encodeMessage(list));
    ASSERT_TRUE(decoded.ok()) << size;
    EXPECT_EQ(decoded.value(), list) << size;
  }
}

TEST(CodecRoundTripTest, NestedValuesSurvive) {
  const EncodableValue value = EncodableMap{
      {"list", EncodableList{1.25, std::vector<int64_t>{1, 2},
                             EncodableMap{{int32_t{3}, "three"}}}},
      {"bytes", std::vector<uint8_t>(300, 0xab)},
      {"floats", std::vector<float>{0.5f, -1.0f}},
      {"doubles", std::vector<double>(3, 2.5)},
      {EncodableValue(), false},
  };
  auto decoded = StandardMessageCodec::decodeMessage(
      StandardMessageCodec::encodeMessage(value));
  ASSERT_TRUE(decoded.ok()) << decoded.error().describe();
  EXPECT_EQ(decoded.value(), value);
}

TEST(CodecRoundTripTest, DuplicateKeysRoundTripAndTheLastOneIsRead) {
  const auto bytes = hex("0d 02 07 01 6b 03 01000000 07 01 6b 03 02000000");
  auto decoded = StandardMessageCodec::decodeMessage(bytes);
  ASSERT_TRUE(decoded.ok());
  const auto& map = *decoded.value().getIf<EncodableMap>();
  EXPECT_EQ(*map.find("k"), EncodableValue(int32_t{2}));
  EXPECT_EQ(StandardMessageCodec::encodeMessage(decoded.value()), bytes);
}

struct Malformed {
  const char* name;
  std::vector<uint8_t> bytes;
  const char* error;
};

std::vector<uint8_t> deepList(int depth) {
  std::vector<uint8_t> bytes;
  for (int i = 0; i < depth; ++i) {
    bytes.push_back(0x0c);
    bytes.push_back(0x01);
  }
  bytes.push_back(0x00);
  return bytes;
}

TEST(CodecMalformedTest, RejectsWithAClearErrorAndNoOverread) {
  const Malformed cases[] = {
      {"empty", {}, "truncated: expected a type tag"},
      {"short int32", hex("03 0100"), "truncated: int32"},
      {"short int64", hex("04 01020304"), "truncated: int64"},
      {"float64 without padding", hex("06 0000"), "truncated: float64 padding"},
      {"float64 without value", hex("06 00000000000000 0000"),
       "truncated: float64"},
      {"retired large int", hex("05 01 31"), "unknown type tag 5"},
      {"unknown tag", hex("0f"), "unknown type tag 15"},
      {"string past the end", hex("07 05 6869"), "size past the end: string"},
      {"missing size escape", hex("07 fe 01"), "truncated: size of string"},
      {"huge 32-bit size", hex("07 ff 000000ff 61"),
       "size past the end: string"},
      {"invalid UTF-8", hex("07 02 c328"), "not valid UTF-8"},
      {"listed string past the end", hex("0c 01 07 05 6869"),
       "size past the end: string"},
      {"listed string without size", hex("0c 01 07"),
       "truncated: size of string"},
      {"listed invalid UTF-8", hex("0c 02 07 01 61 07 02 c328"),
       "not valid UTF-8"},
      {"UTF-8 surrogate", hex("07 03 eda080"), "not valid UTF-8"},
      {"overlong UTF-8", hex("07 02 c080"), "not valid UTF-8"},
      {"list past the end", hex("0c 05 00"), "size past the end: list"},
      {"map past the end", hex("0d 01 00"), "size past the end: map"},
      {"map without value", hex("0d 01 07 01 6b"),
       "truncated: expected a type tag"},
      {"int32 list past the end", hex("09 01 0000 0100"),
       "size past the end: int32 list"},
      {"int32 list without padding", hex("09 01"),
       "truncated: padding of int32 list"},
      {"float64 list huge", hex("0b ff ffffff7f 000000000000"),
       "size past the end: float64 list"},
      {"trailing bytes", hex("00 00"), "trailing bytes"},
      {"nested too deep", deepList(StandardMessageCodec::kMaxDepth + 1),
       "nested too deep"},
  };
  for (const Malformed& c : cases) {
    auto decoded = StandardMessageCodec::decodeMessage(c.bytes);
    ASSERT_FALSE(decoded.ok()) << c.name;
    EXPECT_THAT(decoded.error().describe(), HasSubstr(c.error)) << c.name;
  }
}

TEST(CodecMalformedTest, NestingUpToTheLimitIsAccepted) {
  auto decoded = StandardMessageCodec::decodeMessage(
      deepList(StandardMessageCodec::kMaxDepth));
  EXPECT_TRUE(decoded.ok()) << decoded.error().describe();
}

// Every prefix of a valid message is refused, none read past its end (the
// sanitizer builds check the reads).
TEST(CodecMalformedTest, EveryTruncationIsRefused) {
  const auto bytes = StandardMessageCodec::encodeMessage(EncodableMap{
      {"a", EncodableList{1.5, std::vector<int32_t>{1, 2}, "text"}},
      {"b", std::vector<double>{1.0}}});
  for (size_t n = 0; n < bytes.size(); ++n) {
    std::vector<uint8_t> prefix(bytes.begin(),
                                bytes.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(StandardMessageCodec::decodeMessage(prefix).ok()) << n;
  }
}

// The types a generated message API adds: read only when asked for, each
// its tag and the one value after it, and written back to the same bytes.
TEST(CodecCustomTypesTest, ReadWhenAcceptedRefusedOtherwise) {
  using Custom = StandardMessageCodec::CustomTypes;
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    EncodableValue value;
  } cases[] = {
      {"an enum's index in a list", hex("0c 01 81 03 05000000"),
       EncodableList{CustomValue(129, int32_t{5})}},
      {"a Dart caller's int64 index", hex("81 04 0200000000000000"),
       CustomValue(129, int64_t{2})},
      {"a data class's fields", hex("82 0c 02 01 81 03 00000000"),
       CustomValue(130, EncodableList{true, CustomValue(129, int32_t{0})})},
      {"the last tag", hex("ff 00"), CustomValue(255, EncodableValue())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded =
        StandardMessageCodec::decodeMessage(c.bytes, Custom::kAccepted);
    ASSERT_TRUE(decoded.ok()) << decoded.error().describe();
    EXPECT_EQ(decoded.value(), c.value);
    EXPECT_EQ(toHex(StandardMessageCodec::encodeMessage(c.value)),
              toHex(c.bytes));
    auto standard = StandardMessageCodec::decodeMessage(c.bytes);
    ASSERT_FALSE(standard.ok());
    EXPECT_THAT(standard.error().describe(), HasSubstr("unknown type tag"));
  }
  const Malformed refused[] = {
      {"a tag below the custom range", hex("7f 00"), "unknown type tag 127"},
      {"a tag without its value", hex("81"), "truncated: expected a type tag"},
  };
  for (const Malformed& c : refused) {
    auto decoded =
        StandardMessageCodec::decodeMessage(c.bytes, Custom::kAccepted);
    ASSERT_FALSE(decoded.ok()) << c.name;
    EXPECT_THAT(decoded.error().describe(), HasSubstr(c.error)) << c.name;
  }
}

}  // namespace
}  // namespace zen::engine
