#include "relay_server/core/connection_limits.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace corvessa::relay_core {
namespace {

using Refusal = ConnectionRefusal;

TEST(ConnectionLimits, EachAddressGetsItsShareAndTheTotalCapsThemAll) {
  ConnectionLimits limits(/*max_connections=*/5, /*max_per_address=*/2, /*rate_per_minute=*/100,
                          /*max_answered_refusals=*/8);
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
  ConnectionLimits limits(/*max_connections=*/1, /*max_per_address=*/1, /*rate_per_minute=*/100,
                          /*max_answered_refusals=*/2);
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
  EXPECT_EQ(refusal_text(Refusal::ConnectionRate), "too many new connections from your address, try again later");
  EXPECT_EQ(refusal_status(Refusal::TooManyConnections), 503u);
  EXPECT_EQ(refusal_status(Refusal::TooManyFromAddress), 503u);
  EXPECT_EQ(refusal_status(Refusal::ConnectionRate), 429u);
}

// N new connections a minute, as a bucket that holds N: a burst of N is all
// served, then one more every 60/N seconds.
TEST(ConnectionLimits, AClientOpensAtMostItsRateOfNewConnectionsAMinute) {
  using namespace std::chrono_literals;
  ConnectionLimits limits(/*max_connections=*/100, /*max_per_address=*/100, /*rate_per_minute=*/3,
                          /*max_answered_refusals=*/8);
  const auto t0 = ConnectionLimits::Clock::now();
  struct Step {
    std::chrono::milliseconds at;
    const char* client;
    std::optional<Refusal> refused;
    bool rate_limit_began = false;
  };
  const Step steps[] = {
      {0ms, "10.0.0.1", std::nullopt},
      {0ms, "10.0.0.1", std::nullopt},
      {0ms, "10.0.0.1", std::nullopt},                   // three at once: the whole bucket
      {0ms, "10.0.0.1", Refusal::ConnectionRate, true},  // the fourth: logged once...
      {10s, "10.0.0.1", Refusal::ConnectionRate},        // ...not again while it lasts
      {0ms, "10.0.0.2", std::nullopt},                   // nobody else is affected
      {20s, "10.0.0.1", std::nullopt},                   // one token every 20 s
      {21s, "10.0.0.1", Refusal::ConnectionRate, true},  // a new run of refusals
      {101s, "10.0.0.1", std::nullopt},                  // a minute and more refills it, to three
      {101s, "10.0.0.1", std::nullopt},
      {101s, "10.0.0.1", std::nullopt},
      {101s, "10.0.0.1", Refusal::ConnectionRate, true},
  };
  std::vector<ConnectionLimits::Ticket> seats;
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.client) + " at " + std::to_string(step.at.count()) + " ms");
    auto admission = limits.admit(step.client, t0 + step.at);
    EXPECT_EQ(admission.refused, step.refused);
    EXPECT_EQ(admission.rate_limit_began, step.rate_limit_began);
    EXPECT_TRUE(admission.ticket);  // refused ones are answered (429)
    if (!admission.refused) {
      EXPECT_EQ(admission.ticket.client(), step.client);
      seats.push_back(std::move(admission.ticket));
    }
  }
  // Refused for the rate holds no seat.
  EXPECT_EQ(limits.open_from("10.0.0.1"), 7u);
}

TEST(ConnectionLimits, AConnectionRefusedForAnotherLimitStillCountsAsANewOne) {
  ConnectionLimits limits(/*max_connections=*/100, /*max_per_address=*/1, /*rate_per_minute=*/2,
                          /*max_answered_refusals=*/8);
  const auto t0 = ConnectionLimits::Clock::now();
  auto seat = limits.admit("10.0.0.1", t0);
  ASSERT_FALSE(seat.refused);
  EXPECT_EQ(limits.admit("10.0.0.1", t0).refused, Refusal::TooManyFromAddress);
  EXPECT_EQ(limits.admit("10.0.0.1", t0).refused, Refusal::ConnectionRate);
}

// The table of clients' arrivals forgets those whose bucket is full again,
// so a flood of fresh addresses cannot grow it without bound.
TEST(ConnectionLimits, ClientsQuietForAMinuteAreForgotten) {
  using namespace std::chrono_literals;
  ConnectionLimits limits(/*max_connections=*/100'000, /*max_per_address=*/100, /*rate_per_minute=*/60,
                          /*max_answered_refusals=*/8);
  const auto t0 = ConnectionLimits::Clock::now();
  std::vector<ConnectionLimits::Ticket> seats;
  const auto arrive = [&](int first, int count, ConnectionLimits::Clock::time_point at) {
    for (int i = first; i < first + count; ++i) {
      const std::string client = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
      auto admission = limits.admit(client, at);
      ASSERT_FALSE(admission.refused);
    }
  };
  arrive(0, 5000, t0);
  EXPECT_EQ(limits.clients_remembered(), 5000u);
  // A minute later the first 5,000 are as good as new; the table sweeps
  // them out as it grows, and holds only the newcomers.
  arrive(5000, 5000, t0 + 61s);
  EXPECT_EQ(limits.clients_remembered(), 5000u);
}

// Many /64s of one /56 are one household: together they get four times a
// client's connections and new connections, and a /48 sixteen times.
TEST(ConnectionLimits, IPv6ClientsAreCountedByTheirSlash56AndSlash48Too) {
  ConnectionLimits limits(/*max_connections=*/1000, /*max_per_address=*/1, /*rate_per_minute=*/1000,
                          /*max_answered_refusals=*/8);
  std::vector<ConnectionLimits::Ticket> seats;
  const auto admit = [&](const std::string& client) {
    auto admission = limits.admit(client);
    if (!admission.refused) seats.push_back(std::move(admission.ticket));
    return admission.refused;
  };
  // Four /64s of 2001:db8:1:100::/56, then no more of it.
  for (const char* client : {"2001:db8:1:100::/64", "2001:db8:1:101::/64", "2001:db8:1:1fe::/64", "2001:db8:1:1ff::/64"}) {
    EXPECT_EQ(admit(client), std::nullopt) << client;
  }
  EXPECT_EQ(admit("2001:db8:1:102::/64"), Refusal::TooManyFromAddress);
  // Three more /56s of the same /48 take it to sixteen.
  for (int net = 2; net <= 4; ++net) {
    for (int sub = 0; sub < 4; ++sub) {
      const std::string client = "2001:db8:1:" + std::to_string(net) + "0" + std::to_string(sub) + "::/64";
      EXPECT_EQ(admit(client), std::nullopt) << client;
    }
  }
  EXPECT_EQ(admit("2001:db8:1:500::/64"), Refusal::TooManyFromAddress);  // a fifth /56, past the /48's sixteen
  EXPECT_EQ(admit("2001:db8:2::/64"), std::nullopt);                     // another /48
  EXPECT_EQ(admit("203.0.113.7"), std::nullopt);
  // One of the first /56 gone, another of its /64s gets in.
  seats.erase(seats.begin());
  EXPECT_EQ(admit("2001:db8:1:1aa::/64"), std::nullopt);
  EXPECT_EQ(limits.open(), 18u);

  ConnectionLimits rate(/*max_connections=*/1000, /*max_per_address=*/1000, /*rate_per_minute=*/2,
                        /*max_answered_refusals=*/8);
  const auto t0 = ConnectionLimits::Clock::now();
  std::vector<ConnectionLimits::Ticket> held;
  for (const char* client : {"2001:db8:1:100::/64", "2001:db8:1:100::/64", "2001:db8:1:101::/64",
                             "2001:db8:1:101::/64", "2001:db8:1:102::/64", "2001:db8:1:102::/64",
                             "2001:db8:1:103::/64", "2001:db8:1:103::/64"}) {
    auto admission = rate.admit(client, t0);
    EXPECT_EQ(admission.refused, std::nullopt) << client;
    held.push_back(std::move(admission.ticket));
  }
  // The /56 has had its eight new connections this minute.
  EXPECT_EQ(rate.admit("2001:db8:1:104::/64", t0).refused, Refusal::ConnectionRate);
  EXPECT_EQ(rate.admit("2001:db8:1:200::/64", t0).refused, std::nullopt);
}

}  // namespace
}  // namespace corvessa::relay_core
