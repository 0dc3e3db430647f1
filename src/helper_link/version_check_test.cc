#include "helper_link/version_check.h"

#include <gtest/gtest.h>

namespace zen {
namespace {

TEST(CompareBuildsTest, OrdersBuildsComponentByComponent) {
  const struct {
    const char* installed;
    const char* carried;
    int order;  // sign of the result
  } cases[] = {
      {"1.2", "1.2.0", 0},   // the shorter side is padded with "0"
      {"1.2.0", "1.2", 0},   //
      {"1.9", "1.10", -1},   // numeric, not by character
      {"2", "1.9.9", 1},     //
      {"100", "100", 0},     //
      {"99", "100", -1},     //
      {"1.02", "1.2", 0},    // leading zeros do not count
      {"1.2.1", "1.2", 1},   //
      {"", "1", -1},         // no build at all orders first
      {"1", "", 1},          //
      {"1.0a", "1.0b", -1},  // other characters compare as they are
      {"1.10", "1.9", 1},    //
  };
  for (const auto& c : cases) {
    const int got = compareBuilds(c.installed, c.carried);
    EXPECT_EQ((got > 0) - (got < 0), c.order)
        << c.installed << " vs " << c.carried;
  }
}

}  // namespace
}  // namespace zen
