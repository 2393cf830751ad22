#include <algorithm>
#include <limits>
#include <utility>
#include <string_view>

#include "common/options.hpp"
#include "common/text.hpp"
#include "relay_server/core/relay_config.hpp"

namespace corvessa::relay_core {

std::optional<ListenAddress> parse_listen_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    // [v6]:port; the brackets keep the address's own colons apart from the port's.
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // An unbracketed IPv6 address would make the port ambiguous.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  // Only plain digits: parse_unsigned also takes a "+", which no address has.
  if (port.empty() || port.front() == '+') return std::nullopt;
  const auto number = parse_unsigned(port, std::numeric_limits<std::uint16_t>::max());
  if (!number) return std::nullopt;
  return ListenAddress{std::string(host), static_cast<std::uint16_t>(*number)};
}

namespace {

// Far beyond any descriptor limit; it only keeps the figure sane.
constexpr std::uint64_t MAX_CONNECTIONS_LIMIT = 100'000'000;
// A terabyte a second: no limit at all in practice, and far inside what the
// budgets' arithmetic holds exactly.
constexpr std::uint64_t MAX_RATE_LIMIT = 1'000'000'000'000;

// A number option that must lie in [min, max]; the failure shows the value as
// it was typed, like the parser's own number getters.
Result<std::optional<std::uint64_t>> take_ranged(OptionSet& options, std::string_view name, std::uint64_t min,
                                                 std::uint64_t max) {
  const auto text = options.take_text(name);
  if (!text) return std::optional<std::uint64_t>{};
  const auto number = parse_unsigned(*text, max);
  if (!number || *number < min) return fail("bad value for " + std::string(name) + ": " + *text);
  return std::optional<std::uint64_t>(*number);
}

// One NATS server URL: nats:// or tls://, then host:port as --listen takes
// it. A URL with a user or password in it is refused and not repeated, so
// the secret lands in no log; the files are the place for it.
Status check_cluster_url(std::string_view url) {
  if (url.find('@') != std::string_view::npos) {
    return fail("a --cluster URL must not hold a user or password: give them in --cluster-creds or "
                "--cluster-user-file");
  }
  for (const std::string_view scheme : {"nats://", "tls://"}) {
    if (url.starts_with(scheme)) {
      if (parse_listen_address(url.substr(scheme.size()))) return {};
      break;
    }
  }
  return fail("bad value for --cluster: " + std::string(url) + " (nats://HOST:PORT or tls://HOST:PORT)");
}

Result<std::optional<ClusterConfig>> take_cluster(OptionSet& options) {
  const auto servers = options.take_text("--cluster");
  auto node = options.take_text("--node");
  ClusterConfig cluster;
  cluster.ca = options.take_path("--cluster-ca");
  cluster.cert = options.take_path("--cluster-cert");
  cluster.key = options.take_path("--cluster-key");
  cluster.creds = options.take_path("--cluster-creds");
  cluster.user_file = options.take_path("--cluster-user-file");
  const auto replicas = take_ranged(options, "--cluster-replicas", 1, MAX_SEATS_REPLICAS);
  if (!replicas) return replicas.failure();
  if (*replicas) cluster.seats_replicas = static_cast<int>(**replicas);
  if (!servers) {
    if (node) return fail("--cluster is required with --node");
    if (cluster.ca || cluster.cert || cluster.key || cluster.creds || cluster.user_file || *replicas) {
      return fail("--cluster is required with the --cluster-* options");
    }
    return std::optional<ClusterConfig>{};
  }
  if (!node) return fail("--node is required with --cluster");
  if (!is_valid_node_name(*node)) {
    return fail("bad value for --node: " + *node + " (1 to 64 letters, digits, '-' or '_')");
  }
  std::string_view rest = *servers;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view url = rest.substr(0, comma);
    if (auto checked = check_cluster_url(url); !checked) return checked.failure();
    cluster.servers.emplace_back(url);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (cluster.cert && !cluster.key) return fail("--cluster-key is required with --cluster-cert");
  if (cluster.key && !cluster.cert) return fail("--cluster-cert is required with --cluster-key");
  if (cluster.creds && cluster.user_file) return fail("--cluster-creds and --cluster-user-file exclude each other");
  cluster.node = std::move(*node);
  return std::optional<ClusterConfig>(std::move(cluster));
}

}  // namespace

bool is_valid_node_name(std::string_view name) {
  if (name.empty() || name.size() > MAX_NODE_NAME_BYTES) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

Result<RelayConfig> parse_relay_options(std::span<const std::string> args) {
  auto options = parse_options(args);
  if (!options) return options.failure();
  RelayConfig config;

  if (const auto listen = options->take_text("--listen")) {
    const auto address = parse_listen_address(*listen);
    if (!address) return fail("bad value for --listen: " + *listen);
    config.listen_host = address->host;
    config.listen_port = address->port;
  }
  config.tls_cert = options->take_path("--tls-cert");
  config.tls_key = options->take_path("--tls-key");
  if (config.tls_cert && !config.tls_key) return fail("--tls-key is required with --tls-cert");
  if (config.tls_key && !config.tls_cert) return fail("--tls-cert is required with --tls-key");
  config.log_path = options->take_path("--log");

  if (const auto metrics = options->take_text("--metrics-listen")) {
    const auto address = parse_listen_address(*metrics);
    if (!address) return fail("bad value for --metrics-listen: " + *metrics);
    config.metrics_host = address->host;
    config.metrics_port = address->port;
  }
  if (const auto proxies = options->take_text("--trusted-proxies")) {
    auto networks = parse_ip_networks(*proxies);
    if (!networks) return fail("bad value for --trusted-proxies: " + *proxies);
    config.trusted_proxies = std::move(*networks);
  }

  // Zero threads would serve nobody; thousands would only cost memory.
  const auto threads = take_ranged(*options, "--threads", 1, 1024);
  if (!threads) return threads.failure();
  if (*threads) config.threads = static_cast<std::size_t>(**threads);

  const auto max_rooms = options->take_u64("--max-rooms");
  if (!max_rooms) return max_rooms.failure();
  config.max_rooms = *max_rooms;

  // Zero would close every member at once; the upper bound (a year) keeps
  // the deadline arithmetic far inside the clock's range.
  const auto idle = take_ranged(*options, "--idle-seconds", 1, 365ull * 24 * 3600);
  if (!idle) return idle.failure();
  if (*idle) config.idle_limit = std::chrono::seconds(static_cast<std::int64_t>(**idle));

  // The limits on connections, per client and per member: zero would refuse
  // everybody or everything, so each is at least 1.
  const struct {
    std::string_view name;
    std::uint64_t max;
    std::uint64_t& value;
  } at_least_one[] = {
      {"--max-connections", MAX_CONNECTIONS_LIMIT, config.max_connections},
      {"--max-connections-per-address", MAX_CONNECTIONS_LIMIT, config.max_connections_per_address},
      {"--max-seats-per-address", MAX_CONNECTIONS_LIMIT, config.max_seats_per_address},
      {"--connection-rate-per-address", MAX_CONNECTIONS_LIMIT, config.connection_rate_per_address},
      {"--member-datagrams-per-second", MAX_RATE_LIMIT, config.member_datagrams_per_second},
      {"--member-bytes-per-second", MAX_RATE_LIMIT, config.member_bytes_per_second},
      {"--member-deliveries-per-second", MAX_RATE_LIMIT, config.member_deliveries_per_second},
      {"--max-queued-bytes", MAX_RATE_LIMIT, config.max_queued_bytes},
  };
  for (const auto& option : at_least_one) {
    const auto value = take_ranged(*options, option.name, 1, option.max);
    if (!value) return value.failure();
    if (*value) option.value = **value;
  }

  auto cluster = take_cluster(*options);
  if (!cluster) return cluster.failure();
  config.cluster = std::move(*cluster);

  if (auto done = std::move(*options).finish(); !done) return done.failure();
  return config;
}

}  // namespace corvessa::relay_core
