#include "base/once_callback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "testing/contract_catcher.h"

namespace zen {
namespace {

TEST(OnceCallbackTest, RunsOnceWithMoveOnlyState) {
  auto owned = std::make_unique<int>(41);
  OnceCallback<int(int)> callback = [owned = std::move(owned)](int add) {
    return *owned + add;
  };
  ASSERT_TRUE(callback);
  EXPECT_EQ(std::move(callback)(1), 42);
  EXPECT_FALSE(callback);  // NOLINT(bugprone-use-after-move): the point
}

TEST(OnceCallbackTest, SecondRunIsAContractViolation) {
  int runs = 0;
  OnceClosure closure = [&runs] { ++runs; };
  std::move(closure)();
  testing::ContractCatcher catcher;
  std::move(closure)();  // NOLINT(bugprone-use-after-move): the point
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(catcher.violations().size(), 1u);
}

}  // namespace
}  // namespace zen
