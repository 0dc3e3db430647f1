/*
 * Checks both limits of parseBoundedJson from each side, in one table of texts with the expected
 * outcome and a part of the error.
 */
#include "base/bounded_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zen {
namespace {

// nested(2) is "[[]]": valid JSON exactly that many levels deep.
std::string nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// error need only occur within the message; the empty one of the readable cases matches anything,
// so ok() decides those.
struct Case {
  const char* name;
  std::string text;
  bool read;
  const char* error;
};

TEST(BoundedJsonTest, OutsideJsonIsReadWithinItsLimits) {
  // The escaped quote keeps the string open, so the 200 brackets around it stay text. 1e40 passes
  // because it is a double, not an integer.
  const Case cases[] = {
      {"64 levels", nested(64), true, ""},
      {"65 levels", nested(65), false, "nested deeper than 64 levels"},
      {"a million levels", nested(1000000), false,
       "nested deeper than 64 levels"},
      {"brackets inside a text do not nest",
       "[\"" + std::string(100, '[') + "\\\"" + std::string(100, '{') + "\"]",
       true, ""},
      {"int64's largest", "[9223372036854775807]", true, ""},
      {"int64's smallest", "[-9223372036854775808]", true, ""},
      {"one past int64", "[9223372036854775808]", false,
       "an integer beyond the range of int64"},
      {"uint64's largest, deep inside",
       "{\"a\":[1,{\"b\":18446744073709551615}]}", false,
       "an integer beyond the range of int64"},
      {"larger still: a double", "[1e40]", true, ""},
      {"not JSON", "{\"a\":", false, "parse_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BoundedJson out = parseBoundedJson(c.text);
    EXPECT_EQ(out.ok(), c.read);
    EXPECT_THAT(out.error, ::testing::HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace zen
