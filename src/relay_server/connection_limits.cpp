/*
 * Counts open connections, in total and per address, and decides under one lock whether another
 * may come in. An admitted connection's ticket holds a seat; a refused one's may hold a place
 * among the refusals being answered. A ticket gives back what it holds when released, overwritten
 * or destroyed, so the limits must outlive their tickets.
 */
#include "relay_server/connection_limits.hpp"

#include <utility>

namespace corvessa {

std::string_view refusal_text(ConnectionRefusal refusal) {
  switch (refusal) {
    case ConnectionRefusal::TooManyConnections: return "too many connections";
    case ConnectionRefusal::TooManyFromAddress: return "too many connections from your address";
  }
  return "too many connections";
}

ConnectionLimits::ConnectionLimits(std::uint64_t max_connections, std::uint64_t max_per_address,
                                   std::size_t max_answered_refusals)
    : max_connections_(max_connections),
      max_per_address_(max_per_address),
      max_answered_refusals_(max_answered_refusals) {}

ConnectionLimits::Admission ConnectionLimits::admit(std::string_view address) {
  const std::lock_guard guard(lock_);
  std::optional<ConnectionRefusal> refused;
  const auto found = per_address_.find(std::string(address));
  const std::uint64_t from_address = found == per_address_.end() ? 0 : found->second;
  // The total is checked first, so it is the reason given when both limits are reached. With
  // max_per_address_ at 2, an address's third connection is refused.
  if (open_ >= max_connections_) {
    refused = ConnectionRefusal::TooManyConnections;
  } else if (from_address >= max_per_address_) {
    refused = ConnectionRefusal::TooManyFromAddress;
  }
  if (refused) {
    // Past this cap a refusal is not counted, so its ticket has nothing to give back.
    if (answering_ >= max_answered_refusals_) return {refused, {}};
    ++answering_;
    return {refused, Ticket(this, {}, false)};
  }
  ++open_;
  ++per_address_[std::string(address)];
  return {std::nullopt, Ticket(this, std::string(address), true)};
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
  // Dropping an address at zero keeps the map to addresses with open connections.
  if (found != per_address_.end() && --found->second == 0) per_address_.erase(found);
}

// The source's limits_ becomes null, so one count is never given back twice.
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
  // Makes a second release, such as the destructor's, do nothing.
  limits_ = nullptr;
}

}  // namespace corvessa
