// Relays as nodes of one cluster over a real nats-server (JetStream on, its
// store in the test's scratch folder, on loopback): one room across nodes,
// seats unique in the whole cluster, a node killed, NATS restarted.
//
//   alice, ... --ws--> node a ---+
//                                +--- nats-server (127.0.0.1, JetStream)
//   bob, ...   --ws--> node b ---+
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "relay_server/nats_server.hpp"
#include "relay_server/relay_process.hpp"
#include "relay_server/relay_test_client.hpp"
#include "relay_server/test_certificate.hpp"
#include "support/scratch_folder.hpp"

namespace corvessa {
namespace {

using namespace std::chrono_literals;
using testing::NatsServer;
using testing::RelayProcess;
using testing::ScratchFolder;
using testing::TestClient;

constexpr std::uint16_t SRC = 2302;
constexpr std::uint16_t DST = 2303;

Datagram datagram(std::uint16_t peer, std::uint8_t mark) { return Datagram{peer, SRC, DST, {mark}}; }

// The next message `client` gets must be `expected`.
void expect_next(TestClient& client, const RelayMessage& expected, std::chrono::milliseconds within = 5s) {
  std::string why;
  const auto got = client.receive_message(within, &why);
  ASSERT_TRUE(got) << "waiting for " << to_string(expected) << ": " << why;
  EXPECT_EQ(to_string(*got), to_string(expected));
}

class Cluster : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::nats_server_installed()) GTEST_SKIP() << "nats-server is not installed";
    auto nats = NatsServer::start(folder_.path());
    ASSERT_TRUE(nats.ok()) << nats.error();
    nats_ = std::move(nats.value());
  }

  // Starts node `name` of the cluster and gives its port.
  std::uint16_t start_node(const std::string& name) {
    auto node = RelayProcess::start({"--listen", "127.0.0.1:0", "--threads", "2", "--cluster", nats_->url(), "--node",
                                     name, "--max-seats-per-address", "253", "--max-connections-per-address",
                                     "1000", "--connection-rate-per-address", "1000"});
    EXPECT_TRUE(node.ok()) << node.error();
    if (!node) return 0;
    const auto port = (*node)->wait_listening();
    EXPECT_TRUE(port.ok()) << port.error() << "\n" << (*node)->out() << (*node)->err();
    nodes_[name] = std::move(node.value());
    return port ? *port : 0;
  }

  RelayProcess& node(const std::string& name) { return *nodes_.at(name); }

  // Waits for `text` in node `name`'s log.
  bool node_says(const std::string& name, const std::string& text, std::chrono::milliseconds within = 10s) {
    for (auto waited = 0ms; waited < within; waited += 50ms) {
      if (node(name).out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  static std::unique_ptr<TestClient> member(std::uint16_t port, const std::string& room, const std::string& player,
                                            std::uint16_t expected_id) {
    auto client = TestClient::connect(port);
    EXPECT_TRUE(client.ok()) << client.error();
    if (!client) return nullptr;
    const auto id = (*client)->join(room, player);
    EXPECT_TRUE(id.ok()) << player << ": " << id.error();
    if (id) {
      EXPECT_EQ(*id, expected_id) << player;
    }
    return std::move(client.value());
  }

  // Nodes a and b, alice on a (seat 0) and bob on b (seat 1) in room
  // "lan", each told of the other.
  struct TwoNodes {
    std::uint16_t a = 0;
    std::uint16_t b = 0;
    std::unique_ptr<TestClient> alice;
    std::unique_ptr<TestClient> bob;
  };
  TwoNodes alice_and_bob() {
    TwoNodes two{start_node("a"), start_node("b"), nullptr, nullptr};
    if (two.a == 0 || two.b == 0) return two;
    two.alice = member(two.a, "lan", "alice", 0);
    two.bob = member(two.b, "lan", "bob", 1);
    if (!two.alice || !two.bob) return two;
    expect_next(*two.bob, PeerJoined{0, "alice"});
    expect_next(*two.alice, PeerJoined{1, "bob"});
    return two;
  }

  static std::optional<std::uint64_t> metric(std::uint16_t port, const std::string& sample) {
    const auto reply = testing::http_get(port, "/metrics");
    if (!reply) return std::nullopt;
    return testing::metric_value(reply->body, sample);
  }

  ScratchFolder folder_;
  std::unique_ptr<NatsServer> nats_;
  std::map<std::string, std::unique_ptr<RelayProcess>> nodes_;
};

TEST_F(Cluster, OneRoomAcrossTwoNodesKeepsNewsAndDatagramsInOrder) {
  auto [a, b, alice, bob] = alice_and_bob();
  ASSERT_TRUE(alice && bob);

  // A broadcast from one node and a unicast from the other, each in order.
  for (std::uint8_t i = 0; i < 20; ++i) ASSERT_TRUE(alice->send(datagram(EVERY_PEER, i)).ok());
  for (std::uint8_t i = 0; i < 20; ++i) expect_next(*bob, datagram(0, i));
  for (std::uint8_t i = 0; i < 20; ++i) ASSERT_TRUE(bob->send(datagram(0, i)).ok());
  for (std::uint8_t i = 0; i < 20; ++i) expect_next(*alice, datagram(1, i));

  // A newcomer that sends at once: every receiver, here and elsewhere, has
  // its PeerJoined before its datagrams. (Its PeerLeft may overtake datagrams
  // still queued, as on one relay, where news goes first.)
  auto carol = member(b, "lan", "carol", 2);
  ASSERT_TRUE(carol);
  expect_next(*carol, PeerJoined{0, "alice"});
  expect_next(*carol, PeerJoined{1, "bob"});
  ASSERT_TRUE(carol->send(datagram(EVERY_PEER, 42)).ok());
  ASSERT_TRUE(carol->send(datagram(0, 43)).ok());
  expect_next(*alice, PeerJoined{2, "carol"});
  expect_next(*alice, datagram(2, 42));
  expect_next(*alice, datagram(2, 43));
  expect_next(*bob, PeerJoined{2, "carol"});
  expect_next(*bob, datagram(2, 42));
  carol.reset();
  expect_next(*alice, PeerLeft{2});
  expect_next(*bob, PeerLeft{2});

  // A unicast to a seat nobody holds any more goes nowhere; the next one
  // to bob is the next thing bob gets.
  ASSERT_TRUE(alice->send(datagram(2, 6)).ok());
  ASSERT_TRUE(alice->send(datagram(1, 7)).ok());
  expect_next(*bob, datagram(0, 7));
  EXPECT_EQ(metric(a, "corvessa_relay_cluster_connected"), 1u);
  EXPECT_EQ(metric(a, "corvessa_relay_cluster_members{where=\"here\"}"), 1u);
  EXPECT_EQ(metric(a, "corvessa_relay_cluster_members{where=\"elsewhere\"}"), 1u);
  EXPECT_EQ(metric(a, "corvessa_relay_cluster_dropped_total{reason=\"malformed\"}"), 0u);
}

TEST_F(Cluster, AKilledNodesMembersLeaveAndTheirSeatsAreFreed) {
  auto [a, b, alice, bob] = alice_and_bob();
  ASSERT_TRUE(alice && bob);

  node("b").send_signal(SIGKILL);
  expect_next(*alice, PeerLeft{1}, 10s);
  ASSERT_TRUE(node_says("a", "freed 1 seats of node 'b'")) << node("a").out();
  auto dave = member(a, "lan", "dave", 1);
  EXPECT_TRUE(dave);
}

TEST_F(Cluster, ANodeStoppedBySigtermSaysItsMembersLeftAndFreesTheirSeats) {
  auto [a, b, alice, bob] = alice_and_bob();
  ASSERT_TRUE(alice && bob);
  node("b").send_signal(SIGTERM);
  EXPECT_EQ(node("b").wait_exit(), 0);
  expect_next(*alice, PeerLeft{1});
  // Told by b itself, not found out from its silence.
  EXPECT_EQ(node("a").out().find("stopped answering"), std::string::npos) << node("a").out();
  // Its members' seats were given back before it closed its connection.
  auto dave = member(a, "lan", "dave", 1);
  EXPECT_TRUE(dave);
}

TEST_F(Cluster, LosingNatsKeepsLocalPlayAndRemoteMembersRejoinWithNews) {
  auto [a, b, alice, bob] = alice_and_bob();
  ASSERT_TRUE(alice && bob);
  auto erin = member(a, "lan", "erin", 2);
  ASSERT_TRUE(erin);
  expect_next(*erin, PeerJoined{0, "alice"});
  expect_next(*erin, PeerJoined{1, "bob"});
  expect_next(*alice, PeerJoined{2, "erin"});
  expect_next(*bob, PeerJoined{2, "erin"});

  nats_->stop();
  // Nobody is shown a peer it cannot reach; members on one node play on.
  expect_next(*alice, PeerLeft{1}, 10s);
  expect_next(*erin, PeerLeft{1}, 10s);
  expect_next(*bob, PeerLeft{0}, 10s);
  expect_next(*bob, PeerLeft{2}, 10s);
  EXPECT_EQ(metric(a, "corvessa_relay_cluster_connected"), 0u);
  EXPECT_TRUE(node_says("a", "cluster: lost NATS"));
  ASSERT_TRUE(alice->send(datagram(2, 5)).ok());
  expect_next(*erin, datagram(0, 5));

  ASSERT_TRUE(nats_->restart().ok());
  expect_next(*alice, PeerJoined{1, "bob"}, 10s);
  expect_next(*bob, PeerJoined{0, "alice"}, 10s);
  expect_next(*bob, PeerJoined{2, "erin"}, 10s);
  ASSERT_TRUE(node_says("a", "cluster: NATS is back"));
  EXPECT_EQ(metric(a, "corvessa_relay_cluster_connected"), 1u);
  ASSERT_TRUE(bob->send(datagram(EVERY_PEER, 9)).ok());
  expect_next(*alice, datagram(1, 9));
  expect_next(*erin, PeerJoined{1, "bob"});
  expect_next(*erin, datagram(1, 9));
}

TEST_F(Cluster, AFullRoomAcrossThreeNodesHasEveryIdOnceAndRefusesThe254th) {
  const std::vector<std::uint16_t> ports = {start_node("a"), start_node("b"), start_node("c")};
  std::vector<std::unique_ptr<TestClient>> members;
  std::set<std::uint16_t> ids;
  for (std::size_t i = 0; i < ROOM_SEATS; ++i) {
    auto client = TestClient::connect(ports[i % ports.size()]);
    ASSERT_TRUE(client.ok()) << client.error();
    const auto id = (*client)->join("full", "p" + std::to_string(i));
    ASSERT_TRUE(id.ok()) << "member " << i << ": " << id.error();
    EXPECT_TRUE(ids.insert(*id).second) << "id " << *id << " given twice";
    members.push_back(std::move(client.value()));
  }
  EXPECT_EQ(ids.size(), ROOM_SEATS);
  EXPECT_EQ(*ids.rbegin(), ROOM_SEATS - 1);
  for (const auto port : ports) {
    auto late = TestClient::connect(port);
    ASSERT_TRUE(late.ok()) << late.error();
    ASSERT_TRUE((*late)->send(Hello{PROTOCOL_VERSION, "full", "late"}).ok());
    expect_next(**late, Error{"room is full"}, 10s);
  }
}

// Over a NATS cluster of three, a seats store made with three copies
// outlives one NATS machine: with the server its maker used gone (where
// NATS puts a store of one copy), the copies on the other two still seat a
// member once NATS has moved the store's lead; a store of one copy answers
// "the relay cannot reach its cluster" until that server is back. A node
// told another count than the store's maker says which one holds.
TEST(ClusterReplicas, AStoreOfThreeCopiesStillSeatsMembersWithOneNatsServerGone) {
  if (!testing::nats_server_installed()) GTEST_SKIP() << "nats-server is not installed";
  ScratchFolder folder;
  auto nats = NatsServer::start_cluster(folder.path(), 3);
  ASSERT_TRUE(nats.ok()) << nats.error();
  auto& servers = *nats;
  const auto node = [](const NatsServer& server, const std::string& name, std::vector<std::string> more) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--cluster", server.url(), "--node", name};
    args.insert(args.end(), more.begin(), more.end());
    return RelayProcess::start(args);
  };
  auto a = node(*servers[0], "a", {"--cluster-replicas", "3"});
  ASSERT_TRUE(a.ok()) << a.error();
  const auto a_port = (*a)->wait_listening();
  ASSERT_TRUE(a_port.ok()) << a_port.error() << (*a)->out() << (*a)->err();
  auto b = node(*servers[1], "b", {});
  ASSERT_TRUE(b.ok()) << b.error();
  const auto b_port = (*b)->wait_listening();
  ASSERT_TRUE(b_port.ok()) << b_port.error() << (*b)->out() << (*b)->err();
  EXPECT_NE((*b)->out().find("cluster: the seats store has 3 copies in NATS, as the node that made it chose; "
                             "--cluster-replicas 1 applies to a new store only"),
            std::string::npos)
      << (*b)->out();
  EXPECT_EQ((*a)->out().find("cluster: the seats store has"), std::string::npos) << (*a)->out();

  auto alice = TestClient::connect(*a_port);
  ASSERT_TRUE(alice.ok()) << alice.error();
  const auto alice_id = (*alice)->join("lan", "alice");
  ASSERT_TRUE(alice_id.ok()) << alice_id.error();

  servers[0]->stop();
  std::unique_ptr<TestClient> bob;
  std::string last_refusal;
  for (auto waited = 0s; !bob && waited < 20s; waited += 1s) {
    auto client = TestClient::connect(*b_port);
    ASSERT_TRUE(client.ok()) << client.error();
    const auto id = (*client)->join("lan", "bob");
    if (id) {
      EXPECT_EQ(*id, 1);
      bob = std::move(client.value());
    } else {
      last_refusal = id.error();
      std::this_thread::sleep_for(1s);
    }
  }
  ASSERT_TRUE(bob) << "no seat within 20 s of losing one NATS server of three: " << last_refusal;
  // Node a found another NATS server meanwhile.
  expect_next(**alice, PeerJoined{1, "bob"}, 10s);
}

// NATS over TLS with a user and password: the node trusts the server's
// certificate through --cluster-ca, logs in from --cluster-user-file, and
// the password appears in nothing it writes; a wrong one ends it with one
// line that does not repeat it either.
TEST(ClusterSecrets, ANodeReachesNatsOverTlsWithAUserFromAFileAndNeverShowsThePassword) {
  if (!testing::nats_server_installed()) GTEST_SKIP() << "nats-server is not installed";
  ScratchFolder folder;
  const auto certificate = testing::make_test_certificate(folder.path());
  ASSERT_TRUE(certificate.ok()) << certificate.error();
  const std::string password = "pa55-never-shown";
  auto nats = NatsServer::start(folder.path(), {"--tls", "--tlscert", certificate->certificate.string(), "--tlskey",
                                                certificate->key.string(), "--user", "relay", "--pass", password});
  ASSERT_TRUE(nats.ok()) << nats.error();
  const auto user_file = folder.path() / "nats-user";
  std::ofstream(user_file) << "relay:" << password << "\n";
  const auto wrong_file = folder.path() / "wrong-user";
  std::ofstream(wrong_file) << "relay:not-" << password << "\n";
  // CN=localhost: the URL names the host the certificate is for.
  const std::string url = "tls://localhost:" + std::to_string((*nats)->port());

  auto node = RelayProcess::start({"--listen", "127.0.0.1:0", "--cluster", url, "--node", "a", "--cluster-ca",
                                   certificate->certificate.string(), "--cluster-user-file", user_file.string()});
  ASSERT_TRUE(node.ok()) << node.error();
  const auto port = (*node)->wait_listening();
  ASSERT_TRUE(port.ok()) << port.error() << (*node)->out() << (*node)->err();
  auto alice = TestClient::connect(*port);
  ASSERT_TRUE(alice.ok()) << alice.error();
  const auto id = (*alice)->join("lan", "alice");
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_EQ(*id, 0);
  EXPECT_NE((*node)->out().find("cluster: node 'a' connected to " + url), std::string::npos) << (*node)->out();
  EXPECT_EQ((*node)->out().find(password), std::string::npos);

  const auto refused = testing::run_relay({"--listen", "127.0.0.1:0", "--cluster", url, "--node", "b",
                                           "--cluster-ca", certificate->certificate.string(),
                                           "--cluster-user-file", wrong_file.string()});
  ASSERT_TRUE(refused.ok()) << refused.error();
  EXPECT_EQ(refused->status, 1);
  EXPECT_EQ(refused->err.rfind("corvessa-relay failed: cannot reach the cluster at " + url + ": ", 0), 0u)
      << refused->err;
  EXPECT_EQ(refused->err.find(password), std::string::npos) << refused->err;
  EXPECT_EQ(refused->out.find(password), std::string::npos);
}

}  // namespace
}  // namespace corvessa
