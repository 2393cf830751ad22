/*
 * Decides under one mutex whether a new connection gets a seat, and takes the seat back when its
 * ticket goes. admit asks the rate buckets of the client and its wider networks first, then the
 * counts of open connections. The ticket carries the client's text, and release works out the same
 * networks from it again, so the counts go down under the keys they went up under.
 */
#include "relay_server/core/connection_limits.hpp"

#include <utility>
#include <vector>

#include "relay_server/core/client_address.hpp"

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

// The caller holds lock_. The reference stays good until a sweep erases the entry. With 60 a
// minute and a share of 4, a new bucket holds 240 tokens and gains 4 a second.
ConnectionLimits::Arrivals& ConnectionLimits::arrivals_of(const std::string& key, std::uint64_t share,
                                                           Clock::time_point now) {
  auto arrivals = arrivals_.find(key);
  if (arrivals == arrivals_.end()) {
    const double rate = rate_per_minute_ * static_cast<double>(share);
    arrivals = arrivals_.emplace(key, Arrivals{RateBucket(rate, rate / 60, now)}).first;
  }
  return arrivals->second;
}

ConnectionLimits::Admission ConnectionLimits::admit(std::string_view client, Clock::time_point now) {
  const std::lock_guard guard(lock_);
  const std::string key(client);
  // An IPv6 client is counted in its /56 and its /48 as well, each with a
  // multiple of every limit: a household or a site holding many /64s is
  // still only a few clients.
  const std::vector<WiderNetwork> wider = wider_networks_of(client);
  // Before any bucket is looked up: the sweep may forget any of them. The
  // map keeps its elements where they are as it grows, so the references
  // below stay good.
  if (!arrivals_.contains(key)) forget_idle_clients(now);
  Arrivals& own = arrivals_of(key, 1, now);
  bool rate_ok = own.bucket.holds(now);
  // Stops at the first bucket without a token, so a client over its own rate adds no entries for
  // its wider networks. When rate_ok stays true, each network has been looked up and has an entry,
  // which the at() calls below rely on.
  for (const auto& network : wider) rate_ok = rate_ok && arrivals_of(network.network, network.share, now).bucket.holds(now);
  Admission admission;
  std::optional<ConnectionRefusal>& refused = admission.refused;
  if (!rate_ok) {
    refused = ConnectionRefusal::ConnectionRate;
    // Read before the flag is set: only the first refusal in a run finds it still false.
    admission.rate_limit_began = !own.refusing;
    own.refusing = true;
  } else {
    // Tokens are taken only once all the buckets are known to hold one, so a refusal for the rate
    // costs none. A connection refused below for the seat counts has still paid.
    own.bucket.take(now);
    for (const auto& network : wider) arrivals_.at(network.network).bucket.take(now);
    own.refusing = false;
    const auto held = [&](const std::string& address) {
      const auto found = per_address_.find(address);
      return found == per_address_.end() ? std::uint64_t{0} : found->second;
    };
    // With 10 per address, a /64 may hold 10 seats, its /56 40 and its /48 160.
    bool within = held(key) < max_per_address_;
    for (const auto& network : wider) within = within && held(network.network) < max_per_address_ * network.share;
    // The total is checked first, so a client over its own limit on a full relay is told the relay
    // is full.
    if (open_ >= max_connections_) {
      refused = ConnectionRefusal::TooManyConnections;
    } else if (!within) {
      refused = ConnectionRefusal::TooManyFromAddress;
    }
  }
  if (refused) {
    if (answering_ < max_answered_refusals_) {
      ++answering_;
      // Assigning from a temporary leaves that temporary empty, so its destructor does not call
      // release, which would lock the mutex already held here.
      admission.ticket = Ticket(this, {}, false);
    }
    return admission;
  }
  ++open_;
  ++per_address_[key];
  for (const auto& network : wider) ++per_address_[network.network];
  admission.ticket = Ticket(this, key, true);
  return admission;
}

// Sweeps only once the table has doubled since the last sweep, so a flood of
// fresh clients costs each of them a constant share of the work.
void ConnectionLimits::forget_idle_clients(Clock::time_point now) {
  if (arrivals_.size() < sweep_at_) return;
  // A full bucket is what arrivals_of would make anew, so forgetting it gives the client no extra
  // tokens.
  std::erase_if(arrivals_, [now](auto& entry) { return entry.second.bucket.full(now); });
  // 3000 entries left put the next sweep at 6000; 100 left put it at the minimum, 1024.
  sweep_at_ = std::max(MIN_SWEEP, 2 * arrivals_.size());
}

// Wider networks have entries of their own here: a lone IPv6 client that was let in counts as
// three, an IPv4 client as one.
std::uint64_t ConnectionLimits::clients_remembered() const {
  const std::lock_guard guard(lock_);
  return arrivals_.size();
}

std::uint64_t ConnectionLimits::open() const {
  const std::lock_guard guard(lock_);
  return open_;
}

// Also answers for a wider network when given its text, since those are counted in the same map.
std::uint64_t ConnectionLimits::open_from(std::string_view address) const {
  const std::lock_guard guard(lock_);
  const auto found = per_address_.find(std::string(address));
  return found == per_address_.end() ? 0 : found->second;
}

void ConnectionLimits::release(const Ticket& ticket) {
  const std::lock_guard guard(lock_);
  // An answer slot never raised the seat counts, so only the number of answers under way goes
  // down.
  if (!ticket.seat_) {
    --answering_;
    return;
  }
  --open_;
  const auto count_down = [&](const std::string& address) {
    const auto found = per_address_.find(address);
    // Erasing at zero keeps the map to addresses with an open connection.
    if (found != per_address_.end() && --found->second == 0) per_address_.erase(found);
  };
  count_down(ticket.address_);
  for (const auto& network : wider_networks_of(ticket.address_)) count_down(network.network);
}

// The source loses its limits_ pointer, so only one of the two tickets gives the seat back.
ConnectionLimits::Ticket::Ticket(Ticket&& other) noexcept
    : limits_(std::exchange(other.limits_, nullptr)), address_(std::move(other.address_)), seat_(other.seat_) {}

ConnectionLimits::Ticket& ConnectionLimits::Ticket::operator=(Ticket&& other) noexcept {
  // Without this check, moving a ticket onto itself would give up its seat.
  if (this != &other) {
    // Whatever this ticket held goes back first, while address_ and seat_ still describe it.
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
