/*
 * Turns the relay's counters into the text body a Prometheus scrape reads. render_metrics() goes
 * through a fixed list of figures and appends each to one string, through family() for a single
 * atomic, single() for a plain number and labeled() for a counter split by a label. Every atomic
 * is loaded, relaxed, at the moment its line is written, so the body is not a snapshot of one
 * instant. Nothing here takes a lock or changes a counter.
 */
#include "relay_server/core/metrics.hpp"

#include <charconv>
#include <initializer_list>
#include <string_view>

#include "corvessa/build_config.hpp"
#include "relay_server/core/process_metrics.hpp"

namespace corvessa::relay_core {
namespace {

// T is deduced, so signed, unsigned and size_t atomics share this code; the atomic comes by
// reference because it cannot be copied. Three connections end in the line
// "corvessa_relay_connections 3". Name and help are appended unescaped, so neither may hold a line
// break.
template <class T>
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            const std::atomic<T>& value) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  out.append(name).append(" ").append(std::to_string(value.load(std::memory_order_relaxed))).append("\n");
}

// A family of one sample whose value is not one of our atomics.
template <class T>
void single(std::string& out, std::string_view name, std::string_view type, std::string_view help, T value) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  // 32 characters are enough for a 64-bit integer (at most 20) or a double in its shortest exact
  // form (at most 24); a wider type would need a larger buffer.
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, value);
  // to_chars writes no terminating zero, so the text ends at written.ptr. A double may come out
  // with an exponent, 1700000000.0 as 1.7e+09, which the format accepts.
  out.append(name).append(" ").append(text, written.ptr).append("\n");
}

// A counter with one sample per value of one label.
struct Sample {
  std::string_view label_value;
  // Refers to the live counter, so a Sample must not outlive the metrics it was built from.
  const std::atomic<std::uint64_t>& value;
};
// The samples share one HELP and TYPE pair, which the format allows once per name. The type is
// fixed to counter, so a labelled gauge has to be written out by hand.
void labeled(std::string& out, std::string_view name, std::string_view help, std::string_view label,
             std::initializer_list<Sample> samples) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" counter\n");
  for (const Sample& sample : samples) {
    // With label "reason", value "self" and a count of 4 the line ends in {reason="self"} 4. Label
    // values are not escaped, so they must hold no quote, backslash or line break.
    out.append(name).append("{").append(label).append("=\"").append(sample.label_value).append("\"} ");
    out.append(std::to_string(sample.value.load(std::memory_order_relaxed))).append("\n");
  }
}

}  // namespace

std::string render_metrics(const RelayMetrics& m, const LogDropCounters* log_drops, const ProcessSample* process) {
  std::string out;
  // Room up front to save regrowth, not a limit: a longer body still fits.
  out.reserve(4096);
  family(out, "corvessa_relay_connections", "gauge", "Open relay WebSocket connections.", m.connections);
  family(out, "corvessa_relay_rooms", "gauge", "Rooms with at least one member.", m.rooms);
  family(out, "corvessa_relay_peers", "gauge", "Members of all rooms.", m.peers);
  // The same figure under the name an upgrade waits on: a draining relay
  // whose members are 0 can restart without ending a match.
  family(out, "corvessa_relay_members", "gauge", "Members of all rooms (connected players that joined).", m.peers);
  family(out, "corvessa_relay_draining", "gauge",
         "1 while the relay drains (SIGUSR2): no new members; those here stay until they leave.", m.draining);
  family(out, "corvessa_relay_datagrams_forwarded_total", "counter",
         "Datagrams written to a member, one per receiving member.", m.datagrams_forwarded);
  family(out, "corvessa_relay_bytes_forwarded_total", "counter", "Payload bytes of the datagrams forwarded.",
         m.bytes_forwarded);

  // The compiler does not tie this list to DropReason: a new reason needs an entry here as well as
  // a case in count_drop(). Reasons still at 0 are written too, so each series exists from the
  // first scrape.
  labeled(out, "corvessa_relay_datagrams_dropped_total", "Datagrams not delivered to a member, by reason.", "reason",
          {{"unknown_peer", m.dropped_unknown_peer}, {"self", m.dropped_self}, {"queue_full", m.dropped_queue_full},
           {"rate_limited", m.dropped_rate_limited}, {"stale", m.dropped_stale},
           {"global_queue_full", m.dropped_global_queue_full}});
  family(out, "corvessa_relay_queued_bytes", "gauge", "Datagram bytes waiting in the queues of all members.",
         m.queued_bytes);
  // MemberProtocol raises this in two places: deadline_passed(), once a stall reaches the stuck
  // limit, and not_reading(). Its evicted() adds nothing here.
  labeled(out, "corvessa_relay_members_evicted_total", "Members the relay let go, by why.", "reason",
          {{"not_reading", m.evicted_not_reading}});
  labeled(out, "corvessa_relay_tls_reloads_total", "Reloads of the TLS certificate and key (SIGHUP), by result.",
          "result", {{"ok", m.tls_reloads_ok}, {"failed", m.tls_reloads_failed}});
  // Only a wss relay has a certificate; a 0 would read as long expired.
  if (m.tls_expires_at.load(std::memory_order_relaxed) != 0) {
    // Loaded a second time here, so a change since the check above shows the newer value.
    family(out, "corvessa_relay_tls_certificate_expiry_timestamp_seconds", "gauge",
           "When the certificate new connections are served with expires, in seconds since 1970.",
           m.tls_expires_at);
  }

  labeled(out, "corvessa_relay_connections_refused_total",
          "TCP connections refused at once (HTTP 503, 429 or closed), by the limit they met.", "reason",
          {{"max_connections", m.refused_max_connections},
           {"max_connections_per_address", m.refused_max_connections_per_address},
           {"connection_rate", m.refused_connection_rate}});

  // A single relay shows the cluster's figures too, as zeros, so one
  // dashboard and one set of alerts serve both.
  family(out, "corvessa_relay_cluster_enabled", "gauge", "1 when this relay is a node of a cluster (--cluster).",
         m.cluster_enabled);
  family(out, "corvessa_relay_cluster_connected", "gauge", "1 while this node reaches the cluster's NATS.",
         m.cluster_connected);
  // Written by hand because labeled() would declare a counter, and this figure also falls.
  out.append("# HELP corvessa_relay_cluster_members Members of the rooms this node serves, by where they are connected.\n");
  out.append("# TYPE corvessa_relay_cluster_members gauge\n");
  // A further load of m.peers: a join or leave during rendering can make it differ from
  // corvessa_relay_peers in the same body.
  out.append("corvessa_relay_cluster_members{where=\"here\"} ")
      .append(std::to_string(m.peers.load(std::memory_order_relaxed)))
      .append("\n");
  out.append("corvessa_relay_cluster_members{where=\"elsewhere\"} ")
      .append(std::to_string(m.cluster_members_elsewhere.load(std::memory_order_relaxed)))
      .append("\n");
  labeled(out, "corvessa_relay_cluster_messages_total", "Messages between this node and the cluster, by direction.",
          "direction", {{"sent", m.cluster_messages_sent}, {"received", m.cluster_messages_received}});
  labeled(out, "corvessa_relay_cluster_dropped_total",
          "Messages to or from the cluster not sent or not applied, by reason.", "reason",
          {{"send_failed", m.cluster_send_failed},
           {"malformed", m.cluster_dropped_malformed},
           {"unknown_room", m.cluster_dropped_unknown_room},
           {"unknown_member", m.cluster_dropped_unknown_member},
           {"conflict", m.cluster_dropped_conflict}});

  // A constant set of zeros, built once, so the reference below always has something to bind to
  // and the samples need no null check.
  static const LogDropCounters none;
  const LogDropCounters& log = log_drops != nullptr ? *log_drops : none;
  labeled(out, "corvessa_relay_log_lines_dropped_total", "Log lines lost, by where they were going.", "to",
          {{"stdout", log.stdout_lines}, {"file", log.file_lines}});

  // Sample values can only be numbers, so the version travels as a label on a constant 1.
  out.append("# HELP corvessa_relay_build_info The relay's version, as a label; always 1.\n");
  out.append("# TYPE corvessa_relay_build_info gauge\n");
  out.append("corvessa_relay_build_info{version=\"").append(build::version).append("\"} 1\n");

  // These names lack the relay's prefix because they are the ones Prometheus client libraries
  // conventionally use. The fields are plain numbers, hence single().
  if (process != nullptr) {
    single(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
           process->cpu_seconds);
    single(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
           process->resident_bytes);
    single(out, "process_open_fds", "gauge", "Number of open file descriptors.", process->open_fds);
    single(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.", process->max_fds);
    single(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
           process->start_time_seconds);
  }
  return out;
}

}  // namespace corvessa::relay_core
