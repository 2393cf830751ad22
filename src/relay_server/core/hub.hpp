// What every connection of the relay shares (the Hub), and what shutdown
// asks of each of them (Connection). No Boost here: the sessions and the
// listener that use it are the network side, and the certificate that wss
// connections are served with stays there too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "relay_server/core/connection_limits.hpp"
#include "relay_server/core/log_text.hpp"
#include "relay_server/core/metrics.hpp"
#include "relay_server/core/outbox.hpp"
#include "relay_server/core/process_metrics.hpp"
#include "relay_server/core/relay_config.hpp"
#include "relay_server/core/rooms.hpp"

namespace corvessa::relay_core {

// Anything the relay can stop: a connection in its HTTP phase or a WebSocket
// member.
class Connection {
 public:
  virtual ~Connection() = default;
  // From any thread: end this connection soon, politely where it can.
  virtual void shut_down() = 0;
};

// What every connection shares: settings, log, counters, rooms, connection
// limits, and the list of live connections that shutdown walks.
class Hub {
 public:
  Hub(RelayConfig config, RelayLogLine log, const LogDropCounters* log_drops);

  void log(std::string_view line) const;

  std::string metrics_text() const;

  // Registers a new connection; false once shutdown has begun, and the
  // caller then drops it.
  bool track(const std::shared_ptr<Connection>& connection);

  // An upgraded request becomes a member: the member takes the request's
  // place in one step, so shutdown never sees the socket twice (the request
  // lingers until its read handler returns) nor, in between, not at all.
  // False once shutdown has begun; the caller then drops the member, and the
  // request leaves with its destructor like any other connection.
  bool hand_over(Connection* from, const std::shared_ptr<Connection>& to);

  // From a connection's destructor.
  void untrack(Connection* connection);

  // The relay takes no new member from now on; its members stay. True for
  // the call that began it, false for any later one. Any thread.
  bool begin_drain();
  bool draining() const;

  // Refuses new connections from now on and returns those still alive.
  std::vector<std::shared_ptr<Connection>> begin_stop();

  // True when every connection has gone before `deadline`.
  bool wait_until_idle(std::chrono::steady_clock::time_point deadline);

  const RelayConfig config;
  RelayMetrics metrics;
  // Every member's queue enrols here, for the bound on all of them.
  OutboxPool outboxes;
  Rooms rooms;
  ConnectionLimits limits;
  // In a cluster, where seats are claimed (set before serving, with
  // rooms.set_cluster); null for a single relay.
  SeatRegistry* seats = nullptr;

 private:
  RelayLogLine log_;
  const LogDropCounters* log_drops_;
  mutable ProcessSampler process_;
  std::mutex lock_;
  std::condition_variable idle_;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> live_;
  bool stopping_ = false;
};

}  // namespace corvessa::relay_core
