#include "relay_server/core/rate_bucket.hpp"
#include "relay_server/core/relay_config.hpp"

#include <gtest/gtest.h>

namespace corvessa::relay_core {
namespace {

using namespace std::chrono_literals;
using Clock = RateBucket::Clock;

TEST(RateBucket, StartsFullRefillsAtItsRateAndNeverHoldsMoreThanItsCapacity) {
  const auto t0 = Clock::now();
  RateBucket bucket(/*capacity=*/4, /*per_second=*/2, t0);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(bucket.take(t0)) << i;
  EXPECT_FALSE(bucket.take(t0));
  EXPECT_DOUBLE_EQ(bucket.seconds_until(t0), 0.5);
  EXPECT_FALSE(bucket.take(t0 + 499ms));
  EXPECT_TRUE(bucket.take(t0 + 500ms));
  // An hour's rest fills it to four, not to thousands.
  const auto later = t0 + 1h;
  EXPECT_TRUE(bucket.full(later));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(bucket.take(later)) << i;
  EXPECT_FALSE(bucket.take(later));
  // A clock read that comes in late takes nothing back.
  EXPECT_FALSE(bucket.take(t0 + 2s));
}

TEST(RateBucket, MoreThanTheWholeBucketPassesOnlyWhenFullAndLeavesItOwing) {
  const auto t0 = Clock::now();
  RateBucket bucket(/*capacity=*/1000, /*per_second=*/1000, t0);
  EXPECT_TRUE(bucket.take(t0, 10));
  EXPECT_FALSE(bucket.holds(t0, 5000));  // not full
  EXPECT_TRUE(bucket.take(t0 + 10ms, 5000));
  // It owes 4,000: four seconds and a bit before even one more token.
  EXPECT_FALSE(bucket.take(t0 + 4s, 1));
  EXPECT_TRUE(bucket.take(t0 + 4020ms, 1));
}

TEST(MemberBudget, ADatagramPassesWhenBothBucketsHoldItAndCostsNothingWhenDropped) {
  const auto t0 = Clock::now();
  MemberBudget budget(/*datagrams_per_second=*/3, /*bytes_per_second=*/1000, /*deliveries_per_second=*/1000, t0);
  EXPECT_TRUE(budget.admit(t0, 400, 1));
  EXPECT_TRUE(budget.admit(t0, 400, 1));
  EXPECT_FALSE(budget.admit(t0, 400, 1));  // bytes: 200 left
  EXPECT_TRUE(budget.admit(t0, 200, 1));   // the datagram refused above cost nothing
  EXPECT_FALSE(budget.admit(t0, 0, 1));    // datagrams: three in this second
  // A tenth of a second buys 0.3 datagrams and 100 bytes: not yet one.
  EXPECT_FALSE(budget.admit(t0 + 100ms, 10, 1));
  EXPECT_TRUE(budget.admit(t0 + 334ms, 10, 1));
}

// A four-player game at 60 datagrams a second of 500 bytes, well inside the
// defaults, never loses one; a flood at ten times the budget keeps to it.
TEST(MemberBudget, AGameFitsTheDefaultsAFloodIsHeldToThem) {
  const auto t0 = Clock::now();
  MemberBudget game(1000, 1024 * 1024, 4000, t0);
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(game.admit(t0 + i * 16667us, 500, 1)) << i;

  MemberBudget flood(1000, 1024 * 1024, 4000, t0);
  int passed = 0;
  for (int i = 0; i < 100'000; ++i) passed += flood.admit(t0 + i * 100us, 100, 1) ? 1 : 0;  // 10,000/s for 10 s
  // One second's worth at the start, then 1,000 a second.
  EXPECT_NEAR(passed, 1000 + 10'000, 2);
}

// The deliveries budget's default against the game: in a room of 8 where
// everybody broadcasts 300 datagrams a second (2,100 deliveries each), no
// member ever loses one, even with the whole second's burst of a busy
// moment on top; sixteen seats flooding a full room with broadcasts are held
// to the budget, about 16 broadcasts a second each instead of 1,000.
TEST(MemberBudget, TheDefaultDeliveriesBudgetFitsABusyRoomOfEightAndHoldsAFullRoomsFlood) {
  const RelayConfig defaults;
  const auto t0 = Clock::now();
  MemberBudget busy(defaults.member_datagrams_per_second, defaults.member_bytes_per_second,
                    defaults.member_deliveries_per_second, t0);
  // Ten seconds at 300 a second, then a second at twice that.
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(busy.admit(t0 + i * 3333us, 200, 7)) << i;
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(busy.admit(t0 + 10s + i * 1667us, 200, 7)) << i;

  MemberBudget flood(defaults.member_datagrams_per_second, defaults.member_bytes_per_second,
                     defaults.member_deliveries_per_second, t0);
  int passed = 0;
  for (int i = 0; i < 10'000; ++i) passed += flood.admit(t0 + i * 1ms, 0, 252) ? 1 : 0;  // 1,000/s for 10 s
  // One second's worth at the start, then 4,000 deliveries a second.
  EXPECT_NEAR(passed, (4000 + 10 * 4000) / 252, 2);
}

}  // namespace
}  // namespace corvessa::relay_core
