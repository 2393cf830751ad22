// Who counts as one client, seen through a relay listening on [::], the way
// operators run it for IPv4 and IPv6 alike: an IPv4 address (which such a
// relay sees as ::ffff:a.b.c.d), or an IPv6 /64.
//
// A /64 of client addresses needs addresses of our own, so this program
// runs in a network namespace of its own, made when it starts (as root) and
// gone when it ends:
//
//     +--------------------- namespace of this test program ---------------------+
//     | lo: 127.0.0.1/8, ::1                                                     |
//     |     2001:db8:5::1, ::2, ::3     (one /64)                                |
//     |     2001:db8:6::1, ::2          (another)                                |
//     |     2001:db8:7::1 .. ::4        (a third)                                |
//     |     2001:db8:8:100::1 .. 104::1 (five /64s of one /56)                   |
//     |     2001:db8:8:200::1           (another /56 of that /48)                |
//     |                                                                          |
//     | the relay on [::]:port, in-process; every client on lo                   |
//     +--------------------------------------------------------------------------+
//
// Without root there is no namespace, and the tests are skipped: a relay on
// [::] outside one would be reachable from the machine's own network.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "relay_server/log_lines.hpp"
#include "relay_server/private_network.hpp"
#include "relay_server/net/relay_server.hpp"
#include "relay_server/relay_test_client.hpp"
#include "support/eventually.hpp"

namespace corvessa {
namespace {

using relay_core::OutboxLimits;
using relay_core::RelayConfig;
using relay_net::RelayServer;

using namespace std::chrono_literals;
using testing::ClientOptions;
using testing::Received;
using testing::TestClient;

const char* const OWN_ADDRESSES[] = {
    "2001:db8:5::1", "2001:db8:5::2", "2001:db8:5::3", "2001:db8:6::1", "2001:db8:6::2",
    "2001:db8:7::1", "2001:db8:7::2", "2001:db8:7::3", "2001:db8:7::4",
    // Five /64s of one /56, and one of another /56 of the same /48.
    "2001:db8:8:100::1", "2001:db8:8:101::1", "2001:db8:8:102::1", "2001:db8:8:103::1", "2001:db8:8:104::1",
    "2001:db8:8:200::1",
};

// The namespace, entered before any test runs (and before any thread is
// made, so every thread of the relay and of the clients lives in it).
[[maybe_unused]] const auto* const network = ::testing::AddGlobalTestEnvironment(
    new testing::PrivateNetwork(std::vector<std::string>(std::begin(OWN_ADDRESSES), std::end(OWN_ADDRESSES))));

ClientOptions from(const std::string& source) {
  ClientOptions options;
  options.source_address = source;
  options.relay_address = source.find(':') != std::string::npos ? "::1" : "127.0.0.1";
  return options;
}

class RelayAddressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::PrivateNetwork::ready()) GTEST_SKIP() << testing::PrivateNetwork::why_not();
  }
  void TearDown() override {
    if (server_) server_->stop();
  }

  void start(RelayConfig config) {
    config.listen_host = "::";
    config.listen_port = 0;
    config.threads = 2;
    auto server = RelayServer::start(std::move(config), log_.sink());
    ASSERT_TRUE(server.ok()) << server.error();
    server_ = std::move(server.value());
  }

  // The status of a GET /healthz from `source`: 200 served, 503 or 429 refused.
  int health_from(const std::string& source) {
    const auto reply = testing::http_get(server_->port(), "/healthz", from(source));
    EXPECT_TRUE(reply.ok()) << source << ": " << reply.error();
    return reply.ok() ? reply->status : 0;
  }

  std::unique_ptr<TestClient> connect(const std::string& source) {
    auto client = TestClient::connect(server_->port(), from(source));
    EXPECT_TRUE(client.ok()) << source << ": " << client.error();
    return client.ok() ? std::move(client.value()) : nullptr;
  }

  bool logged(const std::string& line) { return log_.logged(line); }
  std::string log_text() { return log_.text(); }

  testing::LogLines log_;
  std::unique_ptr<RelayServer> server_;  // after log_: stopped before it goes
};

// Connections held at once per client: addresses of one /64 share theirs,
// IPv4 clients (IPv4-mapped on [::]) each have their own.
TEST_F(RelayAddressTest, OneSlashSixtyFourIsOneClientEachIpv4AddressIsOne) {
  RelayConfig config;
  config.max_connections_per_address = 2;
  start(config);
  auto one = connect("2001:db8:5::1");
  auto two = connect("2001:db8:5::2");
  ASSERT_TRUE(one && two);
  EXPECT_EQ(health_from("2001:db8:5::3"), 503) << "a third address of the same /64";
  EXPECT_EQ(health_from("2001:db8:6::1"), 200) << "another /64";
  EXPECT_EQ(health_from("::1"), 200);

  auto v4_one = connect("127.0.0.2");
  auto v4_two = connect("127.0.0.2");
  ASSERT_TRUE(v4_one && v4_two);
  EXPECT_EQ(health_from("127.0.0.2"), 503);
  // Were IPv4 counted by the /64 of its mapped form, every IPv4 player on
  // the internet would be one client.
  EXPECT_EQ(health_from("127.0.0.3"), 200);
  EXPECT_EQ(health_from("127.0.0.4"), 200);
  EXPECT_EQ(testing::metric_value(server_->metrics_text(),
                                  "corvessa_relay_connections_refused_total{reason=\"max_connections_per_address\"}"),
            2u);
}

// The /64s of one /56 share four times a client's connections.
TEST_F(RelayAddressTest, TheSlash64sOfOneSlash56ShareFourTimesAClientsConnections) {
  RelayConfig config;
  config.max_connections_per_address = 1;
  start(config);
  std::vector<std::unique_ptr<TestClient>> held;
  for (const char* source : {"2001:db8:8:100::1", "2001:db8:8:101::1", "2001:db8:8:102::1", "2001:db8:8:103::1"}) {
    held.push_back(connect(source));
    ASSERT_TRUE(held.back()) << source;
  }
  EXPECT_EQ(health_from("2001:db8:8:104::1"), 503) << "a fifth /64 of the same /56";
  EXPECT_EQ(health_from("2001:db8:8:200::1"), 200) << "another /56";
  held.pop_back();
  ASSERT_TRUE(testing::eventually([&] {
    return testing::metric_value(server_->metrics_text(), "corvessa_relay_connections") == 3u;
  }));
  EXPECT_EQ(health_from("2001:db8:8:104::1"), 200) << "one of the /56 gone";
}

// The same for seats in a room and for the rate of new connections, and the
// log names the client as it is counted.
TEST_F(RelayAddressTest, SeatsAndNewConnectionsAreCountedAndLoggedPerClient) {
  RelayConfig config;
  config.max_seats_per_address = 1;
  config.connection_rate_per_address = 4;
  start(config);
  auto ann = connect("2001:db8:6::1");
  ASSERT_TRUE(ann);
  ASSERT_EQ(ann->join("lobby", "ann").value(), 0);
  auto twin = connect("2001:db8:6::2");
  ASSERT_TRUE(twin);
  ASSERT_TRUE(twin->send(Hello{PROTOCOL_VERSION, "lobby", "ann"}).ok());
  const auto refusal = twin->receive_message();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(*refusal, RelayMessage(Error{"too many members from one address"}));
  EXPECT_TRUE(logged("refused 'ann' for room 'lobby' from 2001:db8:6::/64: too many members from one address"))
      << log_text();

  auto bea = connect("127.0.0.5");
  ASSERT_TRUE(bea);
  ASSERT_EQ(bea->join("lobby", "bea").value(), 1);
  auto bea_twin = connect("127.0.0.5");
  ASSERT_TRUE(bea_twin);
  ASSERT_TRUE(bea_twin->send(Hello{PROTOCOL_VERSION, "lobby", "bea"}).ok());
  const auto refused_too = bea_twin->receive_message();
  ASSERT_TRUE(refused_too);
  EXPECT_EQ(*refused_too, RelayMessage(Error{"too many members from one address"}));
  EXPECT_TRUE(logged("refused 'bea' for room 'lobby' from 127.0.0.5: too many members from one address"))
      << log_text();
  // Another IPv4 address is another client.
  auto cy = connect("127.0.0.6");
  ASSERT_TRUE(cy);
  EXPECT_EQ(cy->join("lobby", "cy").value(), 2);

  // Four new connections a minute for the whole /64, whichever of its
  // addresses they come from.
  for (const char* source : {"2001:db8:7::1", "2001:db8:7::2", "2001:db8:7::3", "2001:db8:7::4"}) {
    EXPECT_EQ(health_from(source), 200) << source;
  }
  EXPECT_EQ(health_from("2001:db8:7::1"), 429);
  EXPECT_TRUE(logged("refusing new connections from 2001:db8:7::/64: more than 4 a minute")) << log_text();
  EXPECT_EQ(health_from("2001:db8:5::1"), 200);
}

}  // namespace
}  // namespace corvessa
