/*
 * Turns the relay's live atomics into one Prometheus text page. Single-valued metrics go through a
 * shared helper, while those split by a label write their header once and then one sample per
 * label value. Each value is loaded on its own with relaxed order, so a page may mix slightly
 * different moments, and rendering takes no lock.
 */
#include "relay_server/metrics.hpp"

#include <string_view>
#include <utility>

namespace corvessa {
namespace {

// Writes a metric that has exactly one unlabelled sample: a gauge holding 3 ends in its name, a
// space and 3. Name and help go in unescaped, so neither may contain a line break.
template <class T>
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            const std::atomic<T>& value) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  out.append(name).append(" ").append(std::to_string(value.load(std::memory_order_relaxed))).append("\n");
}

}  // namespace

std::string render_metrics(const RelayMetrics& m) {
  std::string out;
  // A starting capacity, not a limit; longer text makes the string grow.
  out.reserve(1536);
  family(out, "corvessa_relay_connections", "gauge", "Open relay WebSocket connections.", m.connections);
  family(out, "corvessa_relay_rooms", "gauge", "Rooms with at least one member.", m.rooms);
  family(out, "corvessa_relay_peers", "gauge", "Members of all rooms.", m.peers);
  family(out, "corvessa_relay_datagrams_forwarded_total", "counter",
         "Datagrams written to a member, one per receiving member.", m.datagrams_forwarded);
  family(out, "corvessa_relay_bytes_forwarded_total", "counter", "Payload bytes of the datagrams forwarded.",
         m.bytes_forwarded);

  // Not through family(), which would repeat HELP and TYPE for every reason; the format allows
  // them once per metric name.
  constexpr std::string_view dropped = "corvessa_relay_datagrams_dropped_total";
  out.append("# HELP ").append(dropped).append(" Datagrams not delivered to a member, by reason.\n");
  out.append("# TYPE ").append(dropped).append(" counter\n");
  // With reason self and a count of 7, the sample ends in {reason="self"} 7.
  const auto line = [&](std::string_view reason, const std::atomic<std::uint64_t>& value) {
    out.append(dropped).append("{reason=\"").append(reason).append("\"} ");
    out.append(std::to_string(value.load(std::memory_order_relaxed))).append("\n");
  };
  line("unknown_peer", m.dropped_unknown_peer);
  line("self", m.dropped_self);
  line("queue_full", m.dropped_queue_full);

  constexpr std::string_view reloads = "corvessa_relay_tls_reloads_total";
  out.append("# HELP ").append(reloads).append(" Reloads of the TLS certificate and key (SIGHUP), by result.\n");
  out.append("# TYPE ").append(reloads).append(" counter\n");
  // The pairs hold pointers because atomics cannot be copied.
  for (const auto& [result, value] : {std::pair{"ok", &m.tls_reloads_ok}, std::pair{"failed", &m.tls_reloads_failed}}) {
    out.append(reloads).append("{result=\"").append(result).append("\"} ");
    out.append(std::to_string(value->load(std::memory_order_relaxed))).append("\n");
  }
  // Only a wss relay has a certificate; a 0 would read as long expired.
  if (m.tls_expires_at.load(std::memory_order_relaxed) != 0) {
    // At 0 the HELP and TYPE lines are left out too, so the metric is absent altogether.
    family(out, "corvessa_relay_tls_certificate_expiry_timestamp_seconds", "gauge",
           "When the certificate new connections are served with expires, in seconds since 1970.",
           m.tls_expires_at);
  }
  return out;
}

}  // namespace corvessa
