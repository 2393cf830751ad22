/*
 * Pins down how command-line words become a relay configuration, or one exact line of error text.
 * The words go to parse_relay_options without a program name, and its result is read through only
 * after a successful parse. Three tests follow defaults and given options into fields, and one
 * runs a table of refused lines against their full messages. parse_listen_address is also tested
 * on its own, since it reports bad text through an empty result and carries no message.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay_server/core/relay_config.hpp"

namespace corvessa::relay_core {
namespace {

TEST(RelayOptions, DefaultsListenOnLoopbackPlainWithOneMinuteIdleLimit) {
  const auto config = parse_relay_options({});
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config->listen_host, "127.0.0.1");
  EXPECT_EQ(config->listen_port, 7710);
  EXPECT_FALSE(config->tls_cert);
  EXPECT_FALSE(config->tls_key);
  EXPECT_FALSE(config->log_path);
  // Zero can only be the state of an option not given, because the text "--threads 0" is refused
  // in the table of bad lines.
  EXPECT_EQ(config->threads, 0u);
  EXPECT_FALSE(config->max_rooms);
  EXPECT_EQ(config->idle_limit, std::chrono::seconds(60));
  EXPECT_EQ(config->hello_limit, std::chrono::seconds(10));
  EXPECT_EQ(config->max_connections, 10000u);
  EXPECT_EQ(config->max_connections_per_address, 32u);
  EXPECT_EQ(config->max_seats_per_address, 16u);
  EXPECT_EQ(config->connection_rate_per_address, 120u);
  EXPECT_EQ(config->member_datagrams_per_second, 1000u);
  EXPECT_EQ(config->member_bytes_per_second, 1048576u);
  EXPECT_EQ(config->member_deliveries_per_second, 4000u);
  EXPECT_EQ(config->max_queued_bytes, 256u * 1024 * 1024);
}

// Numbers here differ from the defaults tested above, such as 500 against 10000 connections, so an
// option that is accepted but never stored makes a check fail. Both TLS files appear together
// because either one alone is refused.
TEST(RelayOptions, EveryOptionReachesTheConfig) {
  // Several values sit on an edge. "+007" shows that a count may have a plus sign and leading
  // zeros and is read as 7, 1000000000000 is accepted where one more is refused, and --max-rooms
  // takes 0 although the per-address and per-member limits do not.
  const std::vector<std::string> args = {"--listen",   "[::1]:9000", "--tls-cert",     "c.pem", "--tls-key",
                                         "k.pem",      "--log",      "relay.log",      "--threads", "3",
                                         "--max-rooms", "0",         "--idle-seconds", "+007",
                                         "--max-connections", "500", "--max-connections-per-address", "1",
                                         "--max-seats-per-address", "4", "--connection-rate-per-address", "1",
                                         "--member-datagrams-per-second", "60",
                                         "--member-bytes-per-second", "1000000000000",
                                         "--member-deliveries-per-second", "2100",
                                         "--max-queued-bytes", "1048576"};
  const auto config = parse_relay_options(args);
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config->listen_host, "::1");
  EXPECT_EQ(config->listen_port, 9000);
  EXPECT_EQ(config->tls_cert, std::filesystem::path("c.pem"));
  EXPECT_EQ(config->tls_key, std::filesystem::path("k.pem"));
  EXPECT_EQ(config->log_path, std::filesystem::path("relay.log"));
  EXPECT_EQ(config->threads, 3u);
  EXPECT_EQ(config->max_rooms, 0u);
  EXPECT_EQ(config->idle_limit, std::chrono::seconds(7));
  EXPECT_EQ(config->max_connections, 500u);
  EXPECT_EQ(config->max_connections_per_address, 1u);
  EXPECT_EQ(config->max_seats_per_address, 4u);
  EXPECT_EQ(config->connection_rate_per_address, 1u);
  EXPECT_EQ(config->member_datagrams_per_second, 60u);
  // This value needs more than 32 bits: cut down to 32 it would arrive as 3,567,587,328.
  EXPECT_EQ(config->member_bytes_per_second, 1'000'000'000'000u);
  EXPECT_EQ(config->member_deliveries_per_second, 2100u);
  EXPECT_EQ(config->max_queued_bytes, 1'048'576u);
}

TEST(RelayOptions, ClusterOptionsReachTheConfig) {
  // Without cluster options there is no cluster part at all. The result is read without a check,
  // which relies on the empty line parsing, as the first test asserts.
  EXPECT_FALSE(parse_relay_options({})->cluster);
  // One word carries two servers, split at the comma. The second holds colons and brackets of its
  // own, which must come through the split untouched.
  const std::vector<std::string> args = {"--cluster", "nats://10.0.0.1:4222,tls://[2001:db8::1]:4443", "--node",
                                         "fra-1",     "--cluster-ca", "ca.pem", "--cluster-cert", "c.pem",
                                         "--cluster-key", "k.pem", "--cluster-creds", "relay.creds",
                                         "--cluster-replicas", "3"};
  const auto config = parse_relay_options(args);
  ASSERT_TRUE(config.ok()) << config.error();
  ASSERT_TRUE(config->cluster);
  // Server entries keep their scheme and brackets, unlike the listen host, which loses its
  // brackets.
  EXPECT_EQ(config->cluster->servers,
            (std::vector<std::string>{"nats://10.0.0.1:4222", "tls://[2001:db8::1]:4443"}));
  EXPECT_EQ(config->cluster->node, "fra-1");
  EXPECT_EQ(config->cluster->ca, std::filesystem::path("ca.pem"));
  EXPECT_EQ(config->cluster->cert, std::filesystem::path("c.pem"));
  EXPECT_EQ(config->cluster->key, std::filesystem::path("k.pem"));
  EXPECT_EQ(config->cluster->creds, std::filesystem::path("relay.creds"));
  // Credentials and a user file exclude each other, so this one must stay unset here.
  EXPECT_FALSE(config->cluster->user_file);
  EXPECT_EQ(config->cluster->seats_replicas, 3);
  // No argument above sets the heartbeat, so this is a default; it sits beside the cluster part,
  // not inside it.
  EXPECT_EQ(config->cluster_heartbeat, std::chrono::seconds(1));
}

struct BadLine {
  std::vector<std::string> args;
  // The whole message, without the "corvessa-relay failed: " prefix that the executable prints
  // before it.
  std::string error;
};

TEST(RelayOptions, BadCommandLinesFailWithOneLine) {
  // Limits are probed just past their edge: port 65536 is one above the largest 16-bit value, and
  // a node name of 65 letters is one above the 64 allowed. "::1:80" is refused because without
  // brackets nothing tells where the host ends. A trailing comma in --cluster yields an empty last
  // server, which is why that message has two spaces after the colon. Options that need each other
  // are tried from both sides, and the error names the missing one.
  const std::vector<BadLine> cases = {
      {{"--listen", "127.0.0.1"}, "bad value for --listen: 127.0.0.1"},
      {{"--listen", "127.0.0.1:65536"}, "bad value for --listen: 127.0.0.1:65536"},
      {{"--listen", "127.0.0.1:+80"}, "bad value for --listen: 127.0.0.1:+80"},
      {{"--listen", ":80"}, "bad value for --listen: :80"},
      {{"--listen", "::1:80"}, "bad value for --listen: ::1:80"},
      {{"--listen", "[::1]80"}, "bad value for --listen: [::1]80"},
      {{"--listen", "[::1"}, "bad value for --listen: [::1"},
      {{"--tls-cert", "c.pem"}, "--tls-key is required with --tls-cert"},
      {{"--tls-key", "k.pem"}, "--tls-cert is required with --tls-key"},
      {{"--threads", "0"}, "bad value for --threads: 0"},
      {{"--threads", "1025"}, "bad value for --threads: 1025"},
      {{"--threads", "two"}, "bad value for --threads: two"},
      {{"--max-rooms", "-1"}, "bad value for --max-rooms: -1"},
      {{"--idle-seconds", "000"}, "bad value for --idle-seconds: 000"},
      {{"--idle-seconds", "31536001"}, "bad value for --idle-seconds: 31536001"},
      {{"--max-connections", "0"}, "bad value for --max-connections: 0"},
      {{"--max-connections", "many"}, "bad value for --max-connections: many"},
      {{"--max-connections", "100000001"}, "bad value for --max-connections: 100000001"},
      {{"--max-connections-per-address", "0"}, "bad value for --max-connections-per-address: 0"},
      {{"--max-connections-per-address", "-2"}, "bad value for --max-connections-per-address: -2"},
      {{"--max-connections-per-address"}, "--max-connections-per-address needs a value"},
      {{"--max-seats-per-address", "0"}, "bad value for --max-seats-per-address: 0"},
      {{"--max-seats-per-address", "a few"}, "bad value for --max-seats-per-address: a few"},
      {{"--connection-rate-per-address", "0"}, "bad value for --connection-rate-per-address: 0"},
      {{"--connection-rate-per-address", "100000001"}, "bad value for --connection-rate-per-address: 100000001"},
      {{"--member-datagrams-per-second", "0"}, "bad value for --member-datagrams-per-second: 0"},
      {{"--member-datagrams-per-second", "-1"}, "bad value for --member-datagrams-per-second: -1"},
      {{"--member-bytes-per-second", "0"}, "bad value for --member-bytes-per-second: 0"},
      {{"--member-bytes-per-second", "1000000000001"}, "bad value for --member-bytes-per-second: 1000000000001"},
      {{"--member-bytes-per-second", "1e6"}, "bad value for --member-bytes-per-second: 1e6"},
      {{"--member-deliveries-per-second", "0"}, "bad value for --member-deliveries-per-second: 0"},
      {{"--max-queued-bytes", "0"}, "bad value for --max-queued-bytes: 0"},
      {{"--port", "1"}, "unknown option --port"},
      {{"--listen"}, "--listen needs a value"},
      {{"serve"}, "unexpected argument serve"},
      {{"--threads", "1", "--threads", "2"}, "--threads given twice"},
      {{"--cluster", "nats://127.0.0.1:4222"}, "--node is required with --cluster"},
      {{"--node", "a"}, "--cluster is required with --node"},
      {{"--cluster-ca", "ca.pem"}, "--cluster is required with the --cluster-* options"},
      {{"--cluster-replicas", "3"}, "--cluster is required with the --cluster-* options"},
      {{"--cluster", "nats://n:4222", "--node", "a", "--cluster-replicas", "0"}, "bad value for --cluster-replicas: 0"},
      {{"--cluster", "nats://n:4222", "--node", "a", "--cluster-replicas", "6"}, "bad value for --cluster-replicas: 6"},
      {{"--cluster", "nats://n:4222", "--node", "a", "--cluster-replicas", "three"},
       "bad value for --cluster-replicas: three"},
      {{"--cluster", "http://n:4222", "--node", "a"},
       "bad value for --cluster: http://n:4222 (nats://HOST:PORT or tls://HOST:PORT)"},
      {{"--cluster", "nats://n:4222,", "--node", "a"},
       "bad value for --cluster:  (nats://HOST:PORT or tls://HOST:PORT)"},
      {{"--cluster", "nats://n", "--node", "a"},
       "bad value for --cluster: nats://n (nats://HOST:PORT or tls://HOST:PORT)"},
      // The secret is not repeated in the one line that refuses it.
      {{"--cluster", "nats://relay:hunter2@n:4222", "--node", "a"},
       "a --cluster URL must not hold a user or password: give them in --cluster-creds or --cluster-user-file"},
      {{"--cluster", "nats://n:4222", "--node", "a.b"}, "bad value for --node: a.b (1 to 64 letters, digits, '-' or '_')"},
      {{"--cluster", "nats://n:4222", "--node", ""}, "bad value for --node:  (1 to 64 letters, digits, '-' or '_')"},
      {{"--cluster", "nats://n:4222", "--node", std::string(65, 'n')},
       "bad value for --node: " + std::string(65, 'n') + " (1 to 64 letters, digits, '-' or '_')"},
      {{"--cluster", "nats://n:4222", "--node", "a", "--cluster-cert", "c.pem"},
       "--cluster-key is required with --cluster-cert"},
      {{"--cluster", "nats://n:4222", "--node", "a", "--cluster-key", "k.pem"},
       "--cluster-cert is required with --cluster-key"},
      {{"--cluster", "nats://n:4222", "--node", "a", "--cluster-creds", "a.creds", "--cluster-user-file", "u"},
       "--cluster-creds and --cluster-user-file exclude each other"},
  };
  for (const auto& c : cases) {
    const auto config = parse_relay_options(c.args);
    // Stops at the first line that is wrongly accepted, since a success has no error to compare.
    // The expected text tells which case it was.
    ASSERT_FALSE(config.ok()) << c.error;
    EXPECT_EQ(config.error(), c.error);
  }
}

// Hosts are expected back as text: "localhost" stays a name, and the zone in "fe80::1%lo" stays
// attached.
TEST(ListenAddress, SplitsHostAndPort) {
  struct Case {
    std::string text;
    std::string host;
    std::uint16_t port;
  };
  // Ports cover both ends of the range, and 0 is valid: the process tests listen on it and read
  // the real port from the start line. "080" must give 80, so leading zeros do not make the number
  // octal.
  const std::vector<Case> cases = {
      {"127.0.0.1:0", "127.0.0.1", 0},
      {"0.0.0.0:65535", "0.0.0.0", 65535},
      {"[::]:7710", "::", 7710},
      {"[fe80::1%lo]:1", "fe80::1%lo", 1},
      {"localhost:080", "localhost", 80},
  };
  for (const auto& c : cases) {
    const auto address = parse_listen_address(c.text);
    ASSERT_TRUE(address) << c.text;
    EXPECT_EQ(address->host, c.host);
    EXPECT_EQ(address->port, c.port);
  }
  // Each text breaks a rule: a missing or empty host or port, empty brackets, colons outside
  // brackets, or something after the digits. "host:1x" catches a number reader that stops at the
  // first letter and would return 1.
  for (const std::string bad : {"", ":", "host:", "[]:1", "[::1]:", "a:b:c", "host:1x"}) {
    EXPECT_FALSE(parse_listen_address(bad)) << bad;
  }
}

}  // namespace
}  // namespace corvessa::relay_core
