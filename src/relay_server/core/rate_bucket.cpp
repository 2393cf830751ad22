/*
 * Keeps token counts that are brought up to date only when asked, from the time passed since the
 * last refill. holds, take and seconds_until refill first and compare against the amount capped at
 * the capacity, while take subtracts the uncapped amount, so a count can go below zero.
 * MemberBudget joins three such buckets into one decision.
 */
#include "relay_server/core/rate_bucket.hpp"

#include <algorithm>

namespace corvessa::relay_core {

RateBucket::RateBucket(double capacity, double per_second, Clock::time_point now)
    : capacity_(capacity), per_second_(per_second), tokens_(capacity), last_(now) {}

void RateBucket::refill(Clock::time_point now) {
  // A clock read a moment earlier on another thread may come in late; time
  // never runs backwards for the bucket.
  if (now <= last_) return;
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min(capacity_, tokens_ + elapsed * per_second_);
  last_ = now;
}

bool RateBucket::holds(Clock::time_point now, double amount) {
  refill(now);
  return tokens_ >= needed(amount);
}

// With capacity 10 and a full bucket, taking 25 leaves -15; at 5 tokens a second it is back at
// zero after 3 seconds. Until then even an amount of 0 is refused.
bool RateBucket::take(Clock::time_point now, double amount) {
  if (!holds(now, amount)) return false;
  tokens_ -= amount;
  return true;
}

// Works out the refill without storing it, so asking leaves the bucket unchanged.
bool RateBucket::full(Clock::time_point now) const {
  const double elapsed = now > last_ ? std::chrono::duration<double>(now - last_).count() : 0;
  return tokens_ + elapsed * per_second_ >= capacity_;
}

double RateBucket::seconds_until(Clock::time_point now, double amount) {
  refill(now);
  const double missing = needed(amount) - tokens_;
  return missing <= 0 ? 0 : missing / per_second_;
}

MemberBudget::MemberBudget(std::uint64_t datagrams_per_second, std::uint64_t bytes_per_second,
                           std::uint64_t deliveries_per_second, RateBucket::Clock::time_point now)
    : datagrams_(static_cast<double>(datagrams_per_second), static_cast<double>(datagrams_per_second), now),
      bytes_(static_cast<double>(bytes_per_second), static_cast<double>(bytes_per_second), now),
      deliveries_(static_cast<double>(deliveries_per_second), static_cast<double>(deliveries_per_second), now) {}

bool MemberBudget::admit(RateBucket::Clock::time_point now, std::size_t payload_bytes, std::size_t deliveries) {
  const auto bytes = static_cast<double>(payload_bytes);
  const auto reached = static_cast<double>(deliveries);
  // All three are asked before any is charged, so a refusal by one leaves the others unspent. The
  // takes below use the same `now` and amounts, so they cannot fail.
  if (!datagrams_.holds(now) || !bytes_.holds(now, bytes) || !deliveries_.holds(now, reached)) return false;
  datagrams_.take(now);
  bytes_.take(now, bytes);
  deliveries_.take(now, reached);
  return true;
}

}  // namespace corvessa::relay_core
