// The relay's counters, shown on GET /metrics in the Prometheus text format.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace corvessa::relay_core {

// Why a datagram did not reach a member.
enum class DropReason {
  UnknownPeer,  // the destination id is not a member of the sender's room
  Self,         // the destination is the sender itself
  QueueFull,    // the receiving member's outgoing queue was full
  RateLimited,  // the sender was over its budget (--member-datagrams/bytes/deliveries-per-second)
  Stale,        // it waited in the receiving member's queue past the age bound
  GlobalQueueFull,  // the queues of all members together reached --max-queued-bytes
};

// Why a new connection was not served.
enum class ConnectionRefusal {
  TooManyConnections,  // --max-connections reached
  TooManyFromAddress,  // --max-connections-per-address reached for its client
  ConnectionRate,      // its client opened more than --connection-rate-per-address lately
};

// Updated from every network thread with relaxed atomics: each figure is
// exact on its own, but a scrape may see one counter a moment ahead of another.
struct RelayMetrics {
  std::atomic<std::int64_t> connections{0};  // open WebSocket connections
  std::atomic<std::int64_t> rooms{0};
  std::atomic<std::int64_t> peers{0};        // members of all rooms
  std::atomic<std::uint64_t> datagrams_forwarded{0};  // one per member a datagram was written to
  std::atomic<std::uint64_t> bytes_forwarded{0};      // their payload bytes
  std::atomic<std::uint64_t> dropped_unknown_peer{0};
  std::atomic<std::uint64_t> dropped_self{0};
  std::atomic<std::uint64_t> dropped_queue_full{0};
  std::atomic<std::uint64_t> dropped_rate_limited{0};
  std::atomic<std::uint64_t> dropped_stale{0};
  std::atomic<std::uint64_t> dropped_global_queue_full{0};
  // Datagram bytes waiting in the queues of all members.
  std::atomic<std::size_t> queued_bytes{0};
  // Members let go because they took nothing of what the relay held for them.
  std::atomic<std::uint64_t> evicted_not_reading{0};
  // wss: reloads of the certificate and key (SIGHUP), and the expiry of the
  // certificate in use in seconds since 1970 (0 when serving ws).
  std::atomic<std::uint64_t> tls_reloads_ok{0};
  std::atomic<std::uint64_t> tls_reloads_failed{0};
  std::atomic<std::int64_t> tls_expires_at{0};
  std::atomic<std::uint64_t> refused_max_connections{0};
  std::atomic<std::uint64_t> refused_max_connections_per_address{0};
  std::atomic<std::uint64_t> refused_connection_rate{0};
  // The cluster (--cluster): whether this node reaches NATS, the members of
  // other nodes in rooms it has members in, what it sent to and took from
  // the other nodes, and what it dropped of theirs, by reason.
  std::atomic<std::int64_t> cluster_enabled{0};
  std::atomic<std::int64_t> cluster_connected{0};
  std::atomic<std::int64_t> cluster_members_elsewhere{0};
  std::atomic<std::uint64_t> cluster_messages_sent{0};
  std::atomic<std::uint64_t> cluster_messages_received{0};
  std::atomic<std::uint64_t> cluster_send_failed{0};
  std::atomic<std::uint64_t> cluster_dropped_malformed{0};
  std::atomic<std::uint64_t> cluster_dropped_unknown_room{0};
  std::atomic<std::uint64_t> cluster_dropped_unknown_member{0};
  std::atomic<std::uint64_t> cluster_dropped_conflict{0};
  // 1 once the relay drains (SIGUSR2): it takes no new members, and those
  // it has stay until they leave. It never goes back to 0.
  std::atomic<std::int64_t> draining{0};

  void count_refusal(ConnectionRefusal refusal) {
    switch (refusal) {
      case ConnectionRefusal::TooManyConnections:
        refused_max_connections.fetch_add(1, std::memory_order_relaxed);
        break;
      case ConnectionRefusal::TooManyFromAddress:
        refused_max_connections_per_address.fetch_add(1, std::memory_order_relaxed);
        break;
      case ConnectionRefusal::ConnectionRate:
        refused_connection_rate.fetch_add(1, std::memory_order_relaxed);
        break;
    }
  }

  void count_drop(DropReason reason, std::uint64_t n = 1) {
    switch (reason) {
      case DropReason::UnknownPeer: dropped_unknown_peer.fetch_add(n, std::memory_order_relaxed); break;
      case DropReason::Self: dropped_self.fetch_add(n, std::memory_order_relaxed); break;
      case DropReason::QueueFull: dropped_queue_full.fetch_add(n, std::memory_order_relaxed); break;
      case DropReason::RateLimited: dropped_rate_limited.fetch_add(n, std::memory_order_relaxed); break;
      case DropReason::Stale: dropped_stale.fetch_add(n, std::memory_order_relaxed); break;
      case DropReason::GlobalQueueFull: dropped_global_queue_full.fetch_add(n, std::memory_order_relaxed); break;
    }
  }
};

// Log lines that could not be kept, by where they were going. Kept by the
// relay's log, which outlives the server that shows them.
struct LogDropCounters {
  std::atomic<std::uint64_t> stdout_lines{0};  // the console's queue was full, or the console refused them
  std::atomic<std::uint64_t> file_lines{0};    // the --log file refused them (a full disk)
};

struct ProcessSample;

// The body of GET /metrics (Prometheus text exposition format 0.0.4). Without
// `log_drops` the log's counters show as zero; without `process` the
// process_* figures are left out. corvessa_relay_build_info says the
// relay's version.
std::string render_metrics(const RelayMetrics& metrics, const LogDropCounters* log_drops = nullptr,
                           const ProcessSample* process = nullptr);

}  // namespace corvessa::relay_core
