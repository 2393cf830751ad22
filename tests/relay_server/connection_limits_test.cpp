#include "relay_server/connection_limits.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace corvessa {
namespace {

using Refusal = ConnectionRefusal;

TEST(ConnectionLimits, EachAddressGetsItsShareAndTheTotalCapsThemAll) {
  ConnectionLimits limits(/*max_connections=*/5, /*max_per_address=*/2, /*max_answered_refusals=*/8);
  struct Step {
    const char* address;
    std::optional<Refusal> refused;
  };
  const Step steps[] = {
      {"10.0.0.1", std::nullopt},
      {"10.0.0.1", std::nullopt},
      {"10.0.0.1", Refusal::TooManyFromAddress},  // its third
      {"10.0.0.2", std::nullopt},                 // another address is not affected
      {"10.0.0.2", std::nullopt},
      {"::1", std::nullopt},                      // the fifth in all
      {"10.0.0.3", Refusal::TooManyConnections},  // the sixth, from a fresh address
      {"10.0.0.1", Refusal::TooManyConnections},  // over both: the total is said first
  };
  std::vector<ConnectionLimits::Ticket> seats;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.address);
    auto admission = limits.admit(step.address);
    EXPECT_EQ(admission.refused, step.refused);
    // Refused connections are answered (there is room for 8 answers).
    EXPECT_TRUE(admission.ticket);
    if (!admission.refused) seats.push_back(std::move(admission.ticket));
  }
  EXPECT_EQ(limits.open(), 5u);
  EXPECT_EQ(limits.open_from("10.0.0.1"), 2u);
  EXPECT_EQ(limits.open_from("10.0.0.3"), 0u);

  // A connection that ends frees its seat for its own address and the total.
  seats.erase(seats.begin());  // one of 10.0.0.1's
  EXPECT_EQ(limits.open(), 4u);
  EXPECT_EQ(limits.open_from("10.0.0.1"), 1u);
  auto again = limits.admit("10.0.0.1");
  EXPECT_FALSE(again.refused);
  EXPECT_EQ(limits.admit("10.0.0.4").refused, Refusal::TooManyConnections);

  // Every seat given back: nothing is left counted.
  seats.clear();
  again = {};
  EXPECT_EQ(limits.open(), 0u);
  EXPECT_EQ(limits.open_from("10.0.0.1"), 0u);
  EXPECT_EQ(limits.open_from("10.0.0.2"), 0u);
}

TEST(ConnectionLimits, RefusalsAreAnsweredOnlyAFewAtATimeTheRestClosedAtOnce) {
  ConnectionLimits limits(/*max_connections=*/1, /*max_per_address=*/1, /*max_answered_refusals=*/2);
  auto seat = limits.admit("a");
  ASSERT_FALSE(seat.refused);

  auto first = limits.admit("b");
  auto second = limits.admit("c");
  auto third = limits.admit("d");
  EXPECT_EQ(first.refused, Refusal::TooManyConnections);
  EXPECT_EQ(third.refused, Refusal::TooManyConnections);
  EXPECT_TRUE(first.ticket);
  EXPECT_TRUE(second.ticket);
  EXPECT_FALSE(third.ticket);  // no third answer under way at once

  // An answer finished makes room for the next one; answers hold no seat.
  first.ticket = {};
  auto fourth = limits.admit("e");
  EXPECT_TRUE(fourth.ticket);
  EXPECT_EQ(limits.open(), 1u);
  EXPECT_EQ(limits.open_from("b"), 0u);

  // Moving a ticket moves the seat; only the last holder gives it back.
  ConnectionLimits::Ticket moved = std::move(seat.ticket);
  EXPECT_FALSE(seat.ticket);
  EXPECT_EQ(limits.open(), 1u);
  moved = {};
  EXPECT_EQ(limits.open(), 0u);
  EXPECT_FALSE(limits.admit("b").refused);
}

TEST(ConnectionLimits, TheAnswersSayWhichLimitWasReached) {
  EXPECT_EQ(refusal_text(Refusal::TooManyConnections), "too many connections");
  EXPECT_EQ(refusal_text(Refusal::TooManyFromAddress), "too many connections from your address");
}

}  // namespace
}  // namespace corvessa
