// Token buckets, for how fast one client may open connections and one member
// may send. No I/O and no Boost; the caller says what time it is, so tests
// need no clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace corvessa::relay_core {

// Holds up to `capacity` tokens and gains `per_second` of them every second;
// it starts full, so a burst of `capacity` at once is always let through.
// Not thread-safe: each bucket has one owner (a connection's strand, or a
// lock around it).
class RateBucket {
 public:
  using Clock = std::chrono::steady_clock;

  RateBucket(double capacity, double per_second, Clock::time_point now);

  // Takes `amount` tokens when the bucket holds them, refilled up to `now`.
  // An amount larger than the whole bucket is taken when the bucket is full
  // and leaves it owing the rest, so the long-run rate still holds and a
  // single large item is never refused for good.
  bool take(Clock::time_point now, double amount = 1);

  // Whether take(now, amount) would succeed; takes nothing.
  bool holds(Clock::time_point now, double amount = 1);

  // Refilled all the way by `now`: such a bucket is as good as a new one,
  // so a table of buckets may forget it.
  bool full(Clock::time_point now) const;

  // Seconds until take(now, amount) would succeed (0 if it would now).
  double seconds_until(Clock::time_point now, double amount = 1);

 private:
  void refill(Clock::time_point now);
  double needed(double amount) const { return amount < capacity_ ? amount : capacity_; }

  double capacity_;
  double per_second_;
  double tokens_;
  Clock::time_point last_;
};

// What one member may send: datagrams a second, payload bytes a second and
// deliveries a second (one per member a datagram reaches, so a broadcast in
// a room of n costs n-1), each a bucket holding one second's worth. A
// datagram passes when all three buckets have room for it, and then costs
// all three; one that does not pass costs nothing. Called on the member's
// strand only.
class MemberBudget {
 public:
  MemberBudget(std::uint64_t datagrams_per_second, std::uint64_t bytes_per_second,
               std::uint64_t deliveries_per_second, RateBucket::Clock::time_point now);

  bool admit(RateBucket::Clock::time_point now, std::size_t payload_bytes, std::size_t deliveries);

 private:
  RateBucket datagrams_;
  RateBucket bytes_;
  RateBucket deliveries_;
};

}  // namespace corvessa::relay_core
