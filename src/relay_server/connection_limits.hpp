// How many TCP connections the relay holds at once, in all and per client
// address. Each connection pins a descriptor and, if it never reads, its
// outgoing queue, so without a bound one client could take them all. No I/O
// here: the listener asks before it starts a connection and keeps the ticket
// for as long as the connection lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "relay_server/metrics.hpp"

namespace corvessa {

// The short body of the HTTP 503 that answers a refused connection.
std::string_view refusal_text(ConnectionRefusal refusal);

class ConnectionLimits {
 public:
  // A refused connection is answered (HTTP 503) only while fewer than
  // `max_answered_refusals` answers are under way; beyond that it is closed
  // at once, so refusing never costs more than a few connections' worth.
  ConnectionLimits(std::uint64_t max_connections, std::uint64_t max_per_address, std::size_t max_answered_refusals);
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
  };

  // Decides on a new connection from `address` (any stable text for the
  // client's IP address). Thread-safe.
  Admission admit(std::string_view address);

  // Connections holding a seat, in all and from `address`.
  std::uint64_t open() const;
  std::uint64_t open_from(std::string_view address) const;

 private:
  void release(const Ticket& ticket);

  const std::uint64_t max_connections_;
  const std::uint64_t max_per_address_;
  const std::size_t max_answered_refusals_;
  mutable std::mutex lock_;
  std::uint64_t open_ = 0;
  std::size_t answering_ = 0;
  // Only addresses with a connection open, so the map is as large as the
  // connections it counts and no larger.
  std::unordered_map<std::string, std::uint64_t> per_address_;
};

}  // namespace corvessa
