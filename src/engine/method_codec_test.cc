#include "engine/method_codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/hex.h"

namespace zen::engine {
namespace {

using ::testing::HasSubstr;
using zen::testing::hex;
using zen::testing::toHex;

TEST(MethodCodecTest, MethodCallBytes) {
  const MethodCall call{"print", EncodableMap{{"message", "hi"}}};
  const auto bytes = StandardMethodCodec::encodeMethodCall(call);
  EXPECT_EQ(
      toHex(bytes),
      toHex(hex("07 05 7072696e74 0d 01 07 07 6d657373616765 07 02 6869")));
  auto decoded = StandardMethodCodec::decodeMethodCall(bytes);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.value(), call);
}

TEST(MethodCodecTest, EnvelopeBytes) {
  struct Case {
    const char* name;
    MethodReply reply;
    const char* bytes;
  } cases[] = {
      {"success text", EncodableValue("0"), "00 07 01 30"},
      {"success nothing", EncodableValue(), "00 00"},
      // Alignment counts from the start of the envelope.
      {"success float64", EncodableValue(1.0),
       "00 06 000000000000 000000000000f03f"},
      {"error", MethodError{"timeout", "late", {}},
       "01 07 07 74696d656f7574 07 04 6c617465 00"},
      {"error without message", MethodError{"x", std::nullopt, {}},
       "01 07 01 78 00 00"},
      {"not implemented", NotImplemented{}, ""},
  };
  for (const Case& c : cases) {
    const auto bytes = StandardMethodCodec::encodeReply(c.reply);
    EXPECT_EQ(toHex(bytes), toHex(hex(c.bytes))) << c.name;
    auto decoded = StandardMethodCodec::decodeEnvelope(bytes);
    ASSERT_TRUE(decoded.ok()) << c.name;
    EXPECT_EQ(decoded.value(), c.reply) << c.name;
  }
}

TEST(MethodCodecTest, ErrorEnvelopeMayCarryAStackTrace) {
  auto decoded =
      StandardMethodCodec::decodeEnvelope(hex("01 07 01 78 00 00 07 01 74"));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(std::get<MethodError>(decoded.value()).code, "x");
}

TEST(MethodCodecTest, MalformedCallsAndEnvelopesAreRefused) {
  struct Case {
    const char* name;
    bool call;  // decode as a method call, else as an envelope
    const char* bytes;
    const char* error;
  } cases[] = {
      {"call name not a string", true, "03 01000000 00", "not a string"},
      {"call without arguments", true, "07 01 61", "truncated"},
      {"call with trailing bytes", true, "07 01 61 00 00", "trailing bytes"},
      {"call with bad UTF-8 name", true, "07 01 ff 00", "UTF-8"},
      {"unknown envelope kind", false, "02 00", "unknown envelope kind 2"},
      {"success without value", false, "00", "truncated"},
      {"success with trailing bytes", false, "00 00 00", "trailing bytes"},
      {"error code not a string", false, "01 00 00 00", "code is not a string"},
      {"error message a number", false, "01 07 01 78 03 01000000 00",
       "neither a string nor null"},
      {"error without details", false, "01 07 01 78 00", "truncated"},
      {"error with a trace that is a number", false,
       "01 07 01 78 00 00 03 01000000", "stack trace"},
      {"error with junk after the trace", false, "01 07 01 78 00 00 00 00",
       "trailing bytes"},
  };
  for (const Case& c : cases) {
    const auto bytes = hex(c.bytes);
    const std::string error =
        c.call ? StandardMethodCodec::decodeMethodCall(bytes).error().describe()
               : StandardMethodCodec::decodeEnvelope(bytes).error().describe();
    EXPECT_THAT(error, HasSubstr(c.error)) << c.name;
  }
}

}  // namespace
}  // namespace zen::engine
