#include "helper/waiting_budget.h"

#include <gtest/gtest.h>

#include <functional>

namespace zen::helper {
namespace {

// Small bounds, so that each is reached in a few calls.
WaitingLimits small() {
  WaitingLimits limits;
  limits.callsPerSender = 3;
  limits.bytesPerSender = 300;
  limits.sendersPerUser = 2;
  limits.bytesPerUser = 500;
  limits.unidentifiedSenders = 2;
  limits.unidentifiedBytes = 400;
  limits.senders = 5;
  limits.bytes = 1000;
  return limits;
}

constexpr uid_t kMallory = 1001;
constexpr uid_t kSeat = 1000;

struct BoundCase {
  const char* name;
  // Fills the budget up to the bound.
  std::function<void(WaitingBudget&)> fill;
  // The call that must find no room.
  const char* sender;
  std::optional<uid_t> uid;
  size_t bytes;
};

TEST(WaitingBudgetTest, EachBoundRefusesTheCallPastIt) {
  const BoundCase cases[] = {
      {"calls of one sender",
       [](WaitingBudget& b) {
         for (int i = 0; i < 3; ++i) ASSERT_TRUE(b.take(":1.1", kMallory, 1));
       },
       ":1.1", kMallory, 1},
      {"bytes of one sender",
       [](WaitingBudget& b) { ASSERT_TRUE(b.take(":1.1", kMallory, 250)); },
       ":1.1", kMallory, 51},
      {"senders of one user",
       [](WaitingBudget& b) {
         ASSERT_TRUE(b.take(":1.1", kMallory, 1));
         ASSERT_TRUE(b.take(":1.2", kMallory, 1));
       },
       ":1.3", kMallory, 1},
      {"bytes of one user",
       [](WaitingBudget& b) {
         ASSERT_TRUE(b.take(":1.1", kMallory, 300));
         ASSERT_TRUE(b.take(":1.2", kMallory, 150));
       },
       ":1.2", kMallory, 51},
      {"senders not named yet",
       [](WaitingBudget& b) {
         ASSERT_TRUE(b.take(":1.1", std::nullopt, 1));
         ASSERT_TRUE(b.take(":1.2", std::nullopt, 1));
       },
       ":1.3", std::nullopt, 1},
      {"bytes of senders not named yet",
       [](WaitingBudget& b) {
         ASSERT_TRUE(b.take(":1.1", std::nullopt, 300));
         ASSERT_TRUE(b.take(":1.2", std::nullopt, 100));
       },
       ":1.2", std::nullopt, 1},
      {"senders in all",
       [](WaitingBudget& b) {
         for (uid_t u = 1; u <= 5; ++u) {
           ASSERT_TRUE(b.take(":1." + std::to_string(u), u, 1));
         }
       },
       ":1.9", 9, 1},
      {"bytes in all",
       [](WaitingBudget& b) {
         for (uid_t u = 1; u <= 4; ++u) {
           ASSERT_TRUE(b.take(":1." + std::to_string(u), u, 250));
         }
       },
       ":1.9", 9, 1},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    WaitingBudget budget(small());
    c.fill(budget);
    const size_t bytes = budget.bytes();
    const size_t senders = budget.senders();
    EXPECT_FALSE(budget.take(c.sender, c.uid, c.bytes));
    // A refused call takes nothing.
    EXPECT_EQ(budget.bytes(), bytes);
    EXPECT_EQ(budget.senders(), senders);
  }
}

TEST(WaitingBudgetTest, OneUsersFloodLeavesRoomForAnother) {
  WaitingBudget budget(small());
  ASSERT_TRUE(budget.take(":1.1", kMallory, 250));
  ASSERT_TRUE(budget.take(":1.2", kMallory, 250));
  ASSERT_FALSE(budget.take(":1.3", kMallory, 1));
  ASSERT_FALSE(budget.take(":1.1", kMallory, 1));
  EXPECT_TRUE(budget.take(":1.7", kSeat, 250));
}

TEST(WaitingBudgetTest, ReleasingTheLastCallGivesTheRoomBack) {
  WaitingBudget budget(small());
  ASSERT_TRUE(budget.take(":1.1", kMallory, 100));
  ASSERT_TRUE(budget.take(":1.1", kMallory, 100));
  ASSERT_TRUE(budget.take(":1.2", kMallory, 100));
  ASSERT_FALSE(budget.take(":1.3", kMallory, 1));
  budget.release(":1.1", 100);
  // The sender still waits with one call: still two senders.
  EXPECT_FALSE(budget.take(":1.3", kMallory, 1));
  budget.release(":1.1", 100);
  EXPECT_EQ(budget.bytes(), 100u);
  EXPECT_EQ(budget.senders(), 1u);
  EXPECT_TRUE(budget.take(":1.3", kMallory, 1));
}

TEST(WaitingBudgetTest, ANamedSenderCountsForItsUser) {
  WaitingBudget budget(small());
  ASSERT_TRUE(budget.take(":1.1", std::nullopt, 200));
  ASSERT_TRUE(budget.take(":1.2", std::nullopt, 150));
  ASSERT_FALSE(budget.take(":1.3", std::nullopt, 100));
  // Named: the room of the unnamed is free again, the user's is taken.
  budget.identify(":1.1", kMallory);
  EXPECT_TRUE(budget.take(":1.3", std::nullopt, 100));
  ASSERT_TRUE(budget.take(":1.4", kMallory, 250));
  // Its later calls count for its user, whatever the caller passes.
  EXPECT_FALSE(budget.take(":1.1", std::nullopt, 51));
  budget.release(":1.4", 250);
  EXPECT_TRUE(budget.take(":1.1", std::nullopt, 51));
}

// Many fresh connections of one user each get in unnamed; once named, those
// past the user's bounds must go, so that they never fill the room of all.
TEST(WaitingBudgetTest, ANamedSenderPastItsUsersBoundsIsNotMoved) {
  WaitingBudget budget(small());
  ASSERT_TRUE(budget.take(":1.1", kMallory, 10));
  ASSERT_TRUE(budget.take(":1.2", kMallory, 10));
  ASSERT_TRUE(budget.take(":1.3", std::nullopt, 10));
  EXPECT_FALSE(budget.identify(":1.3", kMallory));
  budget.release(":1.3", 10);
  EXPECT_EQ(budget.senders(), 2u);
  ASSERT_TRUE(budget.take(":1.4", std::nullopt, 10));
  EXPECT_TRUE(budget.identify(":1.4", kSeat));
}

}  // namespace
}  // namespace zen::helper
