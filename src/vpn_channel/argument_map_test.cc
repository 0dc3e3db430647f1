/*
 * Checks how ArgumentMap treats the three kinds of input it tells apart: texts, which come back
 * unchanged, nulls, which are absent for their own key, and anything else, which makes the whole
 * map unreadable.
 */
#include "vpn_channel/argument_map.h"

#include <gtest/gtest.h>

namespace zen {
namespace {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;

TEST(ArgumentMapTest, ReadsTextsAsTheyStand) {
  // The arguments need a name of their own: read() keeps a pointer into them, and its overload for
  // temporaries is deleted.
  const EncodableValue args = EncodableMap{
      {"a", " Mixed Case "}, {"empty", ""}, {"none", EncodableValue()}};
  const ArgumentMap map = ArgumentMap::read(args);
  EXPECT_TRUE(map.readable());
  EXPECT_EQ(map.text("a"), " Mixed Case ");
  // An empty text is present, unlike the null and missing keys below.
  EXPECT_EQ(map.text("empty"), "");
  // A null value is absent for its own key; the others still read.
  EXPECT_EQ(map.text("none"), std::nullopt);
  EXPECT_EQ(map.text("missing"), std::nullopt);
}

TEST(ArgumentMapTest, UnreadableArgumentsMakeEveryKeyAbsent) {
  const struct {
    const char* name;
    EncodableValue args;
  } cases[] = {
      {"missing", EncodableValue()},
      {"a list", EncodableList{"a"}},
      {"a text", "a"},
      {"a Boolean value", EncodableMap{{"a", "x"}, {"b", true}}},
      {"a number value", EncodableMap{{"a", "x"}, {"b", int32_t{1}}}},
      {"a list value", EncodableMap{{"a", "x"}, {"b", EncodableList{}}}},
      {"a map value", EncodableMap{{"a", "x"}, {"b", EncodableMap{}}}},
      {"a key that is not text", EncodableMap{{"a", "x"}, {int32_t{1}, "y"}}},
  };
  for (const auto& c : cases) {
    const ArgumentMap map = ArgumentMap::read(c.args);
    EXPECT_FALSE(map.readable()) << c.name;
    // The last five rows hold a valid "x" under "a", yet it reads as absent because one unfit
    // entry rejects them all.
    EXPECT_EQ(map.text("a"), std::nullopt) << c.name;
  }
}

TEST(ArgumentMapTest, BooleanKeys) {
  const struct {
    EncodableValue value;
    bool nonEmpty;
    bool exactlyTrue;
  } cases[] = {
      {"true", true, true},  {"false", true, false},
      {"True", true, false}, {"", false, false},
      {"1", true, false},    {EncodableValue(), false, false},
  };
  for (const auto& c : cases) {
    const EncodableValue args = EncodableMap{{"k", c.value}};
    const ArgumentMap map = ArgumentMap::read(args);
    // The rows have no names, so a failure prints the text that was read.
    const std::string shown = ::testing::PrintToString(map.text("k"));
    EXPECT_EQ(map.presentAndNonEmpty("k"), c.nonEmpty) << shown;
    EXPECT_EQ(map.exactlyTrue("k"), c.exactlyTrue) << shown;
  }
  // An empty map has no entry to reject, so here the key itself is what is missing.
  const EncodableValue empty = EncodableMap{};
  const ArgumentMap absent = ArgumentMap::read(empty);
  EXPECT_FALSE(absent.presentAndNonEmpty("k"));
  EXPECT_FALSE(absent.exactlyTrue("k"));
}

}  // namespace
}  // namespace zen
