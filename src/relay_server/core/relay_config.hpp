// The settings of one corvessa-relay run and the command line that sets them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "relay_server/core/forwarded_for.hpp"

namespace corvessa::relay_core {

// Where the relay listens when --listen is not given: loopback only, so a
// relay started by hand is never reachable from outside until its operator
// says so.
inline constexpr std::string_view DEFAULT_RELAY_HOST = "127.0.0.1";
inline constexpr std::uint16_t DEFAULT_RELAY_PORT = 7710;

// Bounds of one connection's outgoing queue. Datagrams beyond the first two
// bounds are dropped, as a congested LAN drops them; join and leave messages
// are never dropped but may not pile up past `max_control`, at which point
// the member is so far behind that its connection is cut.
struct OutboxLimits {
  std::size_t max_datagrams = 256;
  std::size_t max_datagram_bytes = 256 * 1024;
  std::size_t max_control = 1024;
  // A datagram that has waited this long for its member is dropped instead
  // of sent: by then the game has moved on, and a LAN would have lost it.
  std::chrono::milliseconds max_datagram_age{500};
};

// Chosen by measurement (src/relay_server/README.md, "Slow members"): small
// enough that a congested member gets recent traffic and a member that
// never reads costs little kernel memory; large enough for a member far away
// to receive a busy room at full speed.
inline constexpr std::size_t DEFAULT_SEND_BUFFER_BYTES = 64 * 1024;
// What a connection's socket may hold not yet sent (TCP_NOTSENT_LOWAT):
// anything more waits in the member's own queue, where the fair turns and
// the age bound see it. Bytes in flight are bounded by the send buffer
// alone, so a far member still gets its full rate.
inline constexpr std::size_t DEFAULT_UNSENT_BYTES = 16 * 1024;

// --cluster and what goes with it: the NATS servers the nodes meet through
// and this node's name among them. Secrets only ever come from files.
struct ClusterConfig {
  // nats://host:port or tls://host:port, as given; tried in this order.
  std::vector<std::string> servers;
  // Unique in the cluster: its members' seats are stored under it, and a
  // node that starts cleans the seats its name left behind.
  std::string node;
  // Trust only this CA for the NATS servers' certificates (and require TLS).
  std::optional<std::filesystem::path> ca;
  // A client certificate and key for NATS servers that ask for one.
  std::optional<std::filesystem::path> cert;
  std::optional<std::filesystem::path> key;
  // A NATS credentials file (JWT and NKey seed), or a file whose one line is
  // "user:password".
  std::optional<std::filesystem::path> creds;
  std::optional<std::filesystem::path> user_file;
  // How many NATS servers keep a copy of the seats store, set by the node
  // that makes it: 1 with one NATS server, 3 with a NATS cluster, whose
  // store must outlive a NATS machine for anybody to join.
  int seats_replicas = 1;
};

// JetStream keeps at most five copies of a stream.
inline constexpr int MAX_SEATS_REPLICAS = 5;

// Node names become NATS subject tokens and key-value values.
inline constexpr std::size_t MAX_NODE_NAME_BYTES = 64;
bool is_valid_node_name(std::string_view name);

struct RelayConfig {
  // An IP address or a host name; resolved when the relay starts.
  std::string listen_host = std::string(DEFAULT_RELAY_HOST);
  std::uint16_t listen_port = DEFAULT_RELAY_PORT;
  // Both or neither; both makes every connection TLS (wss).
  std::optional<std::filesystem::path> tls_cert;
  std::optional<std::filesystem::path> tls_key;
  std::optional<std::filesystem::path> log_path;
  // Worker threads running the network; 0 means one per core.
  std::size_t threads = 0;
  // Rooms that may exist at once; none means no limit.
  std::optional<std::uint64_t> max_rooms;
  // A joined member that sends nothing (no message, no ping) for this long is closed.
  std::chrono::milliseconds idle_limit{std::chrono::seconds(60)};
  // TCP connections held at once, in all and from one client address; a
  // connection beyond either gets HTTP 503 and is closed.
  std::uint64_t max_connections = 10000;
  std::uint64_t max_connections_per_address = 32;
  // Members one client may hold in one room; the Hello beyond gets Error
  // "too many members from one address". A LAN party behind one address
  // still fits.
  std::uint64_t max_seats_per_address = 16;
  // New connections one client may open a minute (a bucket holding that
  // many); beyond it, HTTP 429.
  std::uint64_t connection_rate_per_address = 120;
  // What one member may send, datagrams and payload bytes a second (each a
  // bucket of one second's worth); the excess is dropped.
  std::uint64_t member_datagrams_per_second = 1000;
  std::uint64_t member_bytes_per_second = 1024 * 1024;
  // Deliveries one member may cause a second: each datagram costs one per
  // member it reaches, so a broadcast in a room of n costs n-1 (a bucket of
  // one second's worth). See src/relay_server/README.md for the default.
  std::uint64_t member_deliveries_per_second = 4000;
  // Datagram bytes queued for all members together; past it the largest
  // queues give theirs up first.
  std::uint64_t max_queued_bytes = 256ull * 1024 * 1024;

  // --metrics-listen: a listener of its own for /metrics and /healthz, plain
  // HTTP, so monitoring keeps working when the public port is full, and
  // /metrics (version, memory, descriptors) is not everyone's to read. With
  // it the public port answers /metrics with 404.
  std::optional<std::string> metrics_host;
  std::uint16_t metrics_port = 0;
  // --trusted-proxies: peers whose X-Forwarded-For names the client
  // (forwarded_for.hpp); empty, the header is never looked at.
  std::vector<IpNetwork> trusted_proxies;
  // --cluster: one room across every node of the cluster; without it the
  // relay is one process, alone.
  std::optional<ClusterConfig> cluster;

  // Not on the command line; tests shorten them.
  // A connection must send its Hello within this time of the upgrade.
  std::chrono::milliseconds hello_limit{std::chrono::seconds(10)};
  // How long a connection we are closing may take to answer our Close (or to
  // drain what is queued before it) before its socket is cut.
  std::chrono::milliseconds close_grace{std::chrono::seconds(5)};
  // Time allowed for the TLS handshake and for each HTTP request to arrive.
  std::chrono::milliseconds request_limit{std::chrono::seconds(10)};
  // Refused connections answered with a 503 at once; those beyond are closed
  // without an answer, so a flood of them costs little.
  std::size_t max_answered_refusals = 64;
  // How long a refused connection may take, from its acceptance to its
  // answer gone, before it is cut and its answer slot is free again.
  std::chrono::milliseconds refusal_limit{std::chrono::seconds(2)};
  // Connections the monitoring listener serves at once; those beyond are
  // closed at once. A scraper or two and a person with curl.
  std::size_t max_metrics_connections = 8;
  // A member whose socket has taken nothing for this long while the relay
  // held data for it is let go.
  std::chrono::milliseconds stuck_limit{std::chrono::seconds(30)};
  OutboxLimits outbox;
  // SO_SNDBUF of every connection's socket (the system doubles it for its
  // own bookkeeping); 0 leaves the system to size it.
  std::size_t send_buffer_bytes = DEFAULT_SEND_BUFFER_BYTES;
  // TCP_NOTSENT_LOWAT of every connection's socket; 0 leaves it unset.
  std::size_t unsent_bytes = DEFAULT_UNSENT_BYTES;
  // The executable stops on SIGINT and SIGTERM and reloads its TLS pair on
  // SIGHUP; an in-process relay in a test leaves the process's signals alone.
  bool stop_on_signals = false;
  // A cluster node says it is alive this often, and one not heard for
  // `cluster_dead_after` is taken for dead: its members leave.
  std::chrono::milliseconds cluster_heartbeat{std::chrono::seconds(1)};
  std::chrono::milliseconds cluster_dead_after{std::chrono::seconds(4)};
};

// Reads corvessa-relay's options: --listen, --tls-cert, --tls-key, --log,
// --threads, --max-rooms, --idle-seconds, --max-connections,
// --max-connections-per-address, --max-seats-per-address,
// --connection-rate-per-address, --member-datagrams-per-second,
// --member-bytes-per-second, --member-deliveries-per-second,
// --max-queued-bytes, --metrics-listen, --trusted-proxies, --cluster,
// --node, --cluster-ca, --cluster-cert, --cluster-key, --cluster-creds,
// --cluster-user-file, --cluster-replicas. Fails with the option parser's texts ("bad value for
// {}: {}", "unknown option {}", ...) or "{} is required with {}" for the
// missing half of a pair. A --cluster URL holding a user or password is
// refused without being repeated: secrets come from files. Nothing is
// opened or bound here.
Result<RelayConfig> parse_relay_options(std::span<const std::string> args);

// "host:port" with the host in brackets when it is an IPv6 address. Fails
// with nothing more than an empty result; the caller names the option.
struct ListenAddress {
  std::string host;
  std::uint16_t port = 0;
};
std::optional<ListenAddress> parse_listen_address(std::string_view text);

}  // namespace corvessa::relay_core
