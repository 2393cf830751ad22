// How many TCP connections the relay holds at once, in all and per client,
// and how fast one client may open new ones. Each connection pins a
// descriptor and, if it never reads, its outgoing queue, so without a bound
// one client could take them all; and every new one costs an accept, a TLS
// handshake and a request parsed, so one client may not open them without
// end either. A client is what client_address.hpp says: an IPv4 address or
// an IPv6 /64, which is also counted in its /56 (four times each limit) and
// its /48 (sixteen times). No I/O here: the listener asks before it starts a connection
// and keeps the ticket for as long as the connection lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "relay_server/core/metrics.hpp"
#include "relay_server/core/rate_bucket.hpp"

namespace corvessa::relay_core {

// The short body of the HTTP answer to a refused connection.
std::string_view refusal_text(ConnectionRefusal refusal);
// Its status: 429 for a client opening connections too fast, 503 otherwise.
unsigned refusal_status(ConnectionRefusal refusal);

class ConnectionLimits {
 public:
  using Clock = RateBucket::Clock;

  // A client may open `rate_per_minute` new connections a minute, as a
  // bucket that holds that many: so many at once are all served. A refused
  // connection is answered (HTTP 429 or 503) only while fewer than
  // `max_answered_refusals` answers are under way; beyond that it is closed
  // at once, so refusing never costs more than a few connections' worth.
  ConnectionLimits(std::uint64_t max_connections, std::uint64_t max_per_address, std::uint64_t rate_per_minute,
                   std::size_t max_answered_refusals);
  ConnectionLimits(const ConnectionLimits&) = delete;
  ConnectionLimits& operator=(const ConnectionLimits&) = delete;

  // A seat (for an admitted connection) or an answer slot (for a refused one
  // being answered), given back when the ticket goes. Move only; the limits
  // must outlive it.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket();
    explicit operator bool() const { return limits_ != nullptr; }
    // A seat's client (see client_address.hpp); empty for an answer slot.
    const std::string& client() const { return address_; }

   private:
    friend class ConnectionLimits;
    Ticket(ConnectionLimits* limits, std::string address, bool seat)
        : limits_(limits), address_(std::move(address)), seat_(seat) {}
    void release();
    ConnectionLimits* limits_ = nullptr;
    std::string address_;  // a seat's client address
    bool seat_ = false;
  };

  struct Admission {
    // Set when the connection must not be served.
    std::optional<ConnectionRefusal> refused;
    // Admitted: its seat. Refused: the slot for answering it, or nothing
    // when it is to be closed at once.
    Ticket ticket;
    // Refused for the connection rate, where the client's previous new
    // connection was not: the moment to say so in the log, once for a
    // whole run of refusals.
    bool rate_limit_began = false;
  };

  // Decides on a new connection from `client` (the text client_address.hpp
  // makes), arriving at `now`. Every connection not refused for the rate
  // takes one of the client's tokens. Thread-safe.
  Admission admit(std::string_view client, Clock::time_point now = Clock::now());

  // Connections holding a seat, in all and from `address`.
  std::uint64_t open() const;
  std::uint64_t open_from(std::string_view address) const;
  // Clients whose recent arrivals are still remembered.
  std::uint64_t clients_remembered() const;

 private:
  void release(const Ticket& ticket);

  struct Arrivals {
    RateBucket bucket;
    bool refusing = false;  // its last new connection was refused for the rate
  };
  void forget_idle_clients(Clock::time_point now);
  // The bucket of `key` (a client or a wider network holding `share` times
  // a client's rate), made full if it was not remembered. Never sweeps.
  Arrivals& arrivals_of(const std::string& key, std::uint64_t share, Clock::time_point now);

  const std::uint64_t max_connections_;
  const std::uint64_t max_per_address_;
  const double rate_per_minute_;
  const std::size_t max_answered_refusals_;
  mutable std::mutex lock_;
  std::uint64_t open_ = 0;
  std::size_t answering_ = 0;
  // Only addresses with a connection open, so the map is as large as the
  // connections it counts and no larger.
  std::unordered_map<std::string, std::uint64_t> per_address_;
  // New connections per client. A client whose bucket has filled up again
  // is forgotten when the table is next swept, so the table holds the
  // clients of the last minute or so and no more.
  std::unordered_map<std::string, Arrivals> arrivals_;
  std::size_t sweep_at_ = MIN_SWEEP;
  static constexpr std::size_t MIN_SWEEP = 1024;
};

}  // namespace corvessa::relay_core
