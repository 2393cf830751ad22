#include "relay_server/core/connection_limits.hpp"

#include <utility>

namespace corvessa::relay_core {

std::string_view refusal_text(ConnectionRefusal refusal) {
  switch (refusal) {
    case ConnectionRefusal::TooManyConnections: return "too many connections";
    case ConnectionRefusal::TooManyFromAddress: return "too many connections from your address";
    case ConnectionRefusal::ConnectionRate: return "too many new connections from your address, try again later";
  }
  return "too many connections";
}

unsigned refusal_status(ConnectionRefusal refusal) {
  return refusal == ConnectionRefusal::ConnectionRate ? 429 : 503;
}

ConnectionLimits::ConnectionLimits(std::uint64_t max_connections, std::uint64_t max_per_address,
                                   std::uint64_t rate_per_minute, std::size_t max_answered_refusals)
    : max_connections_(max_connections),
      max_per_address_(max_per_address),
      rate_per_minute_(static_cast<double>(rate_per_minute)),
      max_answered_refusals_(max_answered_refusals) {}

ConnectionLimits::Admission ConnectionLimits::admit(std::string_view client, Clock::time_point now) {
  const std::lock_guard guard(lock_);
  const std::string key(client);
  auto arrivals = arrivals_.find(key);
  if (arrivals == arrivals_.end()) {
    forget_idle_clients(now);
    arrivals = arrivals_.emplace(key, Arrivals{RateBucket(rate_per_minute_, rate_per_minute_ / 60, now)}).first;
  }
  Admission admission;
  std::optional<ConnectionRefusal>& refused = admission.refused;
  if (!arrivals->second.bucket.take(now)) {
    refused = ConnectionRefusal::ConnectionRate;
    admission.rate_limit_began = !arrivals->second.refusing;
    arrivals->second.refusing = true;
  } else {
    arrivals->second.refusing = false;
    const auto found = per_address_.find(key);
    const std::uint64_t from_address = found == per_address_.end() ? 0 : found->second;
    if (open_ >= max_connections_) {
      refused = ConnectionRefusal::TooManyConnections;
    } else if (from_address >= max_per_address_) {
      refused = ConnectionRefusal::TooManyFromAddress;
    }
  }
  if (refused) {
    if (answering_ < max_answered_refusals_) {
      ++answering_;
      admission.ticket = Ticket(this, {}, false);
    }
    return admission;
  }
  ++open_;
  ++per_address_[key];
  admission.ticket = Ticket(this, key, true);
  return admission;
}

// Sweeps only once the table has doubled since the last sweep, so a flood of
// fresh clients costs each of them a constant share of the work.
void ConnectionLimits::forget_idle_clients(Clock::time_point now) {
  if (arrivals_.size() < sweep_at_) return;
  std::erase_if(arrivals_, [now](auto& entry) { return entry.second.bucket.full(now); });
  sweep_at_ = std::max(MIN_SWEEP, 2 * arrivals_.size());
}

std::uint64_t ConnectionLimits::clients_remembered() const {
  const std::lock_guard guard(lock_);
  return arrivals_.size();
}

std::uint64_t ConnectionLimits::open() const {
  const std::lock_guard guard(lock_);
  return open_;
}

std::uint64_t ConnectionLimits::open_from(std::string_view address) const {
  const std::lock_guard guard(lock_);
  const auto found = per_address_.find(std::string(address));
  return found == per_address_.end() ? 0 : found->second;
}

void ConnectionLimits::release(const Ticket& ticket) {
  const std::lock_guard guard(lock_);
  if (!ticket.seat_) {
    --answering_;
    return;
  }
  --open_;
  const auto found = per_address_.find(ticket.address_);
  if (found != per_address_.end() && --found->second == 0) per_address_.erase(found);
}

ConnectionLimits::Ticket::Ticket(Ticket&& other) noexcept
    : limits_(std::exchange(other.limits_, nullptr)), address_(std::move(other.address_)), seat_(other.seat_) {}

ConnectionLimits::Ticket& ConnectionLimits::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    limits_ = std::exchange(other.limits_, nullptr);
    address_ = std::move(other.address_);
    seat_ = other.seat_;
  }
  return *this;
}

ConnectionLimits::Ticket::~Ticket() { release(); }

void ConnectionLimits::Ticket::release() {
  if (limits_ == nullptr) return;
  limits_->release(*this);
  limits_ = nullptr;
}

}  // namespace corvessa::relay_core
