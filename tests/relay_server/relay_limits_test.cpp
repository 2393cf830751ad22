// The relay in-process against clients that ask too much of it: connection
// limits, seats per address, the connection rate, members' budgets, members
// that read slowly or never, names meant to fool the log.
#include <gtest/gtest.h>

#include "relay_server/relay_server_fixture.hpp"

namespace corvessa::relay_test {
namespace {

// ------------------------------------------------------------------ connection limits

const std::string REFUSED_TOTAL = "corvessa_relay_connections_refused_total{reason=\"max_connections\"}";
const std::string REFUSED_PER_ADDRESS =
    "corvessa_relay_connections_refused_total{reason=\"max_connections_per_address\"}";

// Keeps trying `attempt` (a connection the relay should take once it has
// noticed a seat given back) until it works or the time is up.
template <class Attempt>
auto eventually(Attempt attempt) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  auto result = attempt();
  while (!result.ok() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    result = attempt();
  }
  return result;
}

TEST_F(RelayServerTest, AnAddressPastItsConnectionLimitGets503AndNobodyConnectedNotices) {
  RelayConfig config = test_config();
  config.max_connections_per_address = 3;
  start(config);
  // Three connections from one address, one of each kind: a member, an
  // upgraded connection without a Hello yet, and one that never upgrades.
  auto ann = connect(from("127.0.0.2"));
  ASSERT_TRUE(ann);
  ASSERT_EQ(ann->join("lobby", "ann").value(), 0);
  auto waiting = connect(from("127.0.0.2"));
  ASSERT_TRUE(waiting);
  auto idle = testing::RawConnection::connect(server_->port(), from("127.0.0.2"));
  ASSERT_TRUE(idle.ok()) << idle.error();

  // A fourth from there is answered 503 with the limit's text, whatever it asks.
  const auto health = testing::http_get(server_->port(), "/healthz", from("127.0.0.2"));
  ASSERT_TRUE(health.ok()) << health.error();
  EXPECT_EQ(health->status, 503);
  EXPECT_EQ(health->body, "too many connections from your address");
  const auto upgrade = TestClient::connect(server_->port(), from("127.0.0.2"));
  ASSERT_FALSE(upgrade.ok());
  EXPECT_EQ(upgrade.error(), "WebSocket handshake: The WebSocket handshake was declined by the remote peer");

  // Another address is served as usual, and those already connected keep going.
  auto bob = connect(from("127.0.0.3"));
  ASSERT_TRUE(bob);
  ASSERT_EQ(bob->join("lobby", "bob").value(), 1);
  expect_message(*ann, PeerJoined{1, "bob"});
  ASSERT_TRUE(bob->send(Datagram{0, 6112, 6112, {7}}).ok());
  expect_message(*ann, Datagram{1, 6112, 6112, {7}});
  ASSERT_TRUE(waiting->join("lobby", "late").ok());
  expect_message(*ann, PeerJoined{2, "late"});
  const std::string text = metrics();  // from 127.0.0.1
  EXPECT_EQ(testing::metric_value(text, REFUSED_PER_ADDRESS), 2u);
  EXPECT_EQ(testing::metric_value(text, REFUSED_TOTAL), 0u);

  // A connection that ends gives its seat back.
  idle.value().reset();
  // A 503 is an answer too: it only means the relay has not yet seen the
  // close, so it counts as not yet served and the request is tried again.
  const auto again = eventually([&]() -> Result<testing::HttpReply> {
    auto reply = testing::http_get(server_->port(), "/healthz", from("127.0.0.2"));
    if (reply.ok() && reply->status == 503) return fail("still refused");
    return reply;
  });
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->status, 200);
}

TEST_F(RelayServerTest, ConnectionsPastTheLimitInAllGet503OrWhenTooManyWaitAreClosedAtOnce) {
  RelayConfig config = test_config();
  config.max_connections = 3;
  config.max_answered_refusals = 1;
  start(config);
  auto [ann, bob] = ann_and_bob();
  ASSERT_TRUE(ann && bob);
  auto idle = testing::RawConnection::connect(server_->port(), from("127.0.0.4"));
  ASSERT_TRUE(idle.ok()) << idle.error();

  // A fourth, from a fresh address, is refused for the total; its answer
  // waits for its request.
  auto asking = testing::RawConnection::connect(server_->port(), from("127.0.0.5"));
  ASSERT_TRUE(asking.ok()) << asking.error();
  // With that answer under way, a fifth is closed without one.
  auto cut = testing::RawConnection::connect(server_->port(), from("127.0.0.6"));
  ASSERT_TRUE(cut.ok()) << cut.error();
  const auto nothing = (*cut)->read_to_end();
  ASSERT_TRUE(nothing.ok()) << nothing.error();
  EXPECT_EQ(*nothing, "");
  ASSERT_TRUE((*asking)->send("GET /healthz HTTP/1.1\r\nHost: relay\r\n\r\n").ok());
  const auto answer = (*asking)->read_to_end();
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << *answer;
  EXPECT_NE(answer->find("\r\n\r\ntoo many connections"), std::string::npos) << *answer;

  // The members never noticed.
  ASSERT_TRUE(ann->send(Datagram{EVERY_PEER, 6112, 6112, {9}}).ok());
  expect_message(*bob, Datagram{0, 6112, 6112, {9}});
  // /metrics over HTTP would be refused too; the count is the same in-process.
  const std::string text = server_->metrics_text();
  EXPECT_EQ(testing::metric_value(text, REFUSED_TOTAL), 2u);
  EXPECT_EQ(testing::metric_value(text, REFUSED_PER_ADDRESS), 0u);

  // A member that leaves gives its seat back.
  bob->drop();
  expect_message(*ann, PeerLeft{1});
  const auto carol = eventually([&] { return TestClient::connect(server_->port(), from("127.0.0.7")); });
  ASSERT_TRUE(carol.ok()) << carol.error();
  EXPECT_EQ((*carol)->join("lobby", "carol").value(), 1);
}

// ------------------------------------------------------------------ members and addresses that abuse the relay

// A few addresses used to take every seat of a room (all named like the
// player they meant to keep out); a LAN party behind one address still fits.
TEST_F(RelayServerTest, OneAddressHoldsAtMostSixteenMembersOfARoomTheRealPlayerStillGetsIn) {
  start();
  std::vector<std::unique_ptr<TestClient>> grabbers;
  for (std::uint16_t id = 0; id < 16; ++id) {
    auto client = connect(from("127.0.0.2"));
    ASSERT_TRUE(client);
    const auto joined = client->join("lobby", "alice");
    ASSERT_TRUE(joined.ok()) << joined.error();
    ASSERT_EQ(*joined, id);
    grabbers.push_back(std::move(client));
  }
  auto seventeenth = connect(from("127.0.0.2"));
  ASSERT_TRUE(seventeenth);
  ASSERT_TRUE(seventeenth->send(Hello{1, "lobby", "alice"}).ok());
  expect_error_then_close(*seventeenth, "too many members from one address", CLOSE_NORMAL);
  EXPECT_TRUE(logged("refused 'alice' for room 'lobby' from 127.0.0.2: too many members from one address"))
      << log_text();

  // The same address in another room, and the real alice from her own.
  auto elsewhere = connect(from("127.0.0.2"));
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->join("den", "alice").value(), 0);
  auto alice = connect(from("127.0.0.3"));
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->join("lobby", "alice").value(), 16);
  expect_metric("corvessa_relay_peers", 18);
}

// 120 new connections a minute from one address by default, as a bucket
// that holds 120: a burst of them is all served, the next is told to wait.
TEST_F(RelayServerTest, AnAddressOpeningConnectionsTooFastGets429AndOthersAreServed) {
  start();
  const auto began = std::chrono::steady_clock::now();
  int served = 0;
  std::optional<testing::HttpReply> refused;
  for (int i = 0; i < 400 && !refused; ++i) {
    auto reply = testing::http_get(server_->port(), "/healthz", from("127.0.0.2"));
    ASSERT_TRUE(reply.ok()) << i << ": " << reply.error();
    if (reply->status == 200) {
      ++served;
    } else {
      refused = *reply;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  ASSERT_TRUE(refused) << served << " connections in " << seconds << " s, none refused";
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->body, "too many new connections from your address, try again later");
  // The whole bucket, plus the two a second it gains back meanwhile.
  EXPECT_GE(served, 120);
  EXPECT_LE(served, 121 + static_cast<int>(2 * seconds));

  // An upgrade is refused the same way; another address is served.
  const auto upgrade = TestClient::connect(server_->port(), from("127.0.0.2"));
  EXPECT_FALSE(upgrade.ok());
  const auto other = testing::http_get(server_->port(), "/healthz", from("127.0.0.3"));
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_EQ(other->status, 200);
  const std::string text = server_->metrics_text();
  EXPECT_GE(testing::metric_value(text, "corvessa_relay_connections_refused_total{reason=\"connection_rate\"}"), 2u);
  // One line for the whole run of refusals, naming the client.
  const std::string log = log_text();
  const std::string line = "refusing new connections from 127.0.0.2: more than 120 a minute\n";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
}

// Reads everything a member is sent on a thread of its own, until it has
// had nothing for `quiet`.
class Drain {
 public:
  Drain(TestClient& client, std::chrono::milliseconds quiet = 1500ms)
      : thread_([this, &client, quiet] {
          for (;;) {
            const Received got = client.receive(quiet);
            if (got.kind != Kind::Binary) {
              end_ = got;
              return;
            }
            got_.push_back(got.bytes);
          }
        }) {}
  // Everything it read, and how it stopped.
  std::vector<std::vector<std::uint8_t>> finish() {
    thread_.join();
    return std::move(got_);
  }
  const Received& end() const { return end_; }

 private:
  std::vector<std::vector<std::uint8_t>> got_;
  Received end_;
  std::thread thread_;
};

// What one member sends is bounded: past its payload budget a second its
// datagrams are dropped, once each however many they were broadcast to, and
// it keeps its seat. The budget here is a fifth of the default, so that the
// flood is many seconds' worth even on a machine that takes it in slowly
// (under a sanitizer, beside other builds).
TEST_F(RelayServerTest, AMemberOverItsBudgetLosesTheExcessOnceEachAndKeepsItsSeat) {
  constexpr double bytes_per_second = 200000;
  auto config = test_config();
  config.member_bytes_per_second = static_cast<std::uint64_t>(bytes_per_second);
  start(config);
  auto flooder = member("lobby", "flooder", 0);
  auto ann = member("lobby", "ann", 1, 1);
  auto bob = member("lobby", "bob", 2, 2);
  expect_message(*flooder, PeerJoined{1, "ann"});
  expect_message(*flooder, PeerJoined{2, "bob"});
  expect_message(*ann, PeerJoined{2, "bob"});

  std::size_t got_ann = 0;
  std::size_t got_bob = 0;
  constexpr int sent = 100;  // 6 MB in as little time as the machine allows
  {
    Drain ann_reads(*ann);
    Drain bob_reads(*bob);
    const auto began = std::chrono::steady_clock::now();
    const auto frame = datagram_bytes(EVERY_PEER, std::vector<std::uint8_t>(60000, 0xF1));
    for (int i = 0; i < sent; ++i) ASSERT_TRUE(flooder->send_bytes(frame).ok()) << i;
    ASSERT_TRUE(flooder->send_bytes(datagram_bytes(0, {1})).ok());  // to itself: the flood has been handled
    expect_metric("corvessa_relay_datagrams_dropped_total{reason=\"self\"}", 1);
    // The relay took the flood in within this time, or less.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    got_ann = ann_reads.finish().size();
    got_bob = bob_reads.finish().size();
    const std::string text = server_->metrics_text();
    const auto limited = testing::metric_value(text, "corvessa_relay_datagrams_dropped_total{reason=\"rate_limited\"}");
    const auto full = testing::metric_value(text, "corvessa_relay_datagrams_dropped_total{reason=\"queue_full\"}");
    ASSERT_TRUE(limited && full);
    EXPECT_GT(*limited, 0u);
    // Counted once each: every datagram that passed went to both, unless a
    // receiver's queue was full.
    const std::uint64_t passed = sent - *limited;
    EXPECT_EQ(got_ann + got_bob + *full, 2 * passed);
    // A second's worth at once, then the budget every second.
    const double budget = bytes_per_second * (1 + seconds);
    EXPECT_LE(static_cast<double>(passed), budget / 60000 + 1) << "over " << seconds << " s";
  }
  // A second later the budget is there again.
  std::this_thread::sleep_for(1100ms);
  ASSERT_TRUE(flooder->send_bytes(datagram_bytes(1, {42})).ok());
  expect_message(*ann, Datagram{0, 6112, 10247, {42}});
  EXPECT_EQ(log_text().find("'flooder' in room 'lobby' closed"), std::string::npos) << log_text();
}

// A broadcast is paid for by every member it reaches: in a room of five,
// ten deliveries a second buy two broadcasts at once and a tenth of a
// second's worth more for every 0.4 s, while the datagram budget alone
// would have let all of them through.
TEST_F(RelayServerTest, ABroadcastCostsItsSenderOneDeliveryPerMemberItReaches) {
  RelayConfig config = test_config();
  config.member_deliveries_per_second = 10;
  start(config);
  auto sender = member("lobby", "sender", 0);
  std::vector<std::unique_ptr<TestClient>> others;
  for (std::uint16_t i = 1; i <= 4; ++i) {
    others.push_back(member("lobby", "p" + std::to_string(i), i, i));
    for (std::uint16_t j = 0; j < i; ++j) (void)(j == 0 ? sender : others[j - 1])->receive_message(5s);
  }

  constexpr int sent = 20;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < sent; ++i) {
    ASSERT_TRUE(sender->send_bytes(datagram_bytes(EVERY_PEER, {static_cast<std::uint8_t>(i)})).ok()) << i;
  }
  ASSERT_TRUE(sender->send_bytes(datagram_bytes(0, {1})).ok());  // to itself: the broadcasts have been handled
  expect_metric("corvessa_relay_datagrams_dropped_total{reason=\"self\"}", 1);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const auto limited =
      testing::metric_value(metrics(), "corvessa_relay_datagrams_dropped_total{reason=\"rate_limited\"}");
  ASSERT_TRUE(limited);
  const std::uint64_t passed = sent - *limited;
  EXPECT_GE(passed, 2u);
  EXPECT_LE(static_cast<double>(passed), 2 + seconds * 10 / 4 + 1) << "over " << seconds << " s";
  // Each that passed reached all four.
  for (auto& other : others) {
    for (std::uint64_t i = 0; i < passed; ++i) {
      const auto got = other->receive_message(5s);
      ASSERT_TRUE(got && std::holds_alternative<Datagram>(*got)) << i;
    }
  }
  expect_metric("corvessa_relay_datagrams_forwarded_total", 4 * passed);
}

// A member whose socket takes nothing while the relay holds data for it is
// let go after the stuck limit: its room hears it leave, the log and the
// metrics say why. Pings do not keep it: they show it is there, not that it
// reads.
TEST_F(RelayServerTest, AMemberThatNeverReadsIsLetGoAndItsRoomHearsItLeave) {
  RelayConfig config = unbudgeted(test_config());
  config.stuck_limit = 300ms;
  config.close_grace = 300ms;
  start(config);
  auto sender = member("lobby", "sender", 0);
  ClientOptions deaf_options;
  deaf_options.receive_buffer = 4096;
  auto deaf_client = TestClient::connect(server_->port(), deaf_options);
  ASSERT_TRUE(deaf_client.ok()) << deaf_client.error();
  auto& deaf = *deaf_client;
  ASSERT_EQ(deaf->join("lobby", "deaf").value(), 1);  // reads nothing from here on
  expect_message(*sender, PeerJoined{1, "deaf"});
  auto watcher = member("lobby", "watcher", 2, 2);
  expect_message(*sender, PeerJoined{2, "watcher"});

  std::atomic<bool> flooding = true;
  std::thread flood([&] {
    const auto frame = datagram_bytes(1, std::vector<std::uint8_t>(60000, 0xAB));
    while (flooding && sender->send_bytes(frame).ok()) {
      (void)deaf->send_ping();
      std::this_thread::sleep_for(5ms);
    }
  });
  std::optional<RelayMessage> heard;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < give_up) {
    heard = watcher->receive_message(100ms);
    if (heard) break;
  }
  flooding = false;
  flood.join();
  ASSERT_TRUE(heard) << "the member that never reads was kept";
  EXPECT_EQ(*heard, RelayMessage(PeerLeft{1}));
  EXPECT_TRUE(logged("peer 1 'deaf' in room 'lobby' closed: not reading its messages")) << log_text();
  const std::string text = server_->metrics_text();
  EXPECT_EQ(testing::metric_value(text, "corvessa_relay_members_evicted_total{reason=\"not_reading\"}"), 1u);
  EXPECT_EQ(testing::metric_value(text, "corvessa_relay_peers"), 2u);
}

// Joins and leaves are never dropped, and a member with too many of them
// unsent is cut as one that reads nothing. Someone joining and leaving in a
// loop must not make that of a member that reads, only slowly: a join and
// its leave, both still unsent, cancel out.
TEST_F(RelayServerTest, ChurnBesideASlowMemberNeverCutsIt) {
  RelayConfig config = unbudgeted(test_config());
  config.outbox = OutboxLimits{16, 256 * 1024, 16};
  start(config);
  ClientOptions small_window = from("127.0.0.2");
  small_window.receive_buffer = 4096;
  auto slow = connect(small_window);
  ASSERT_TRUE(slow);
  ASSERT_EQ(slow->join("lobby", "slow").value(), 0);
  auto flooder = member("lobby", "flooder", 1, 1);

  // Its downlink full, its queue full: what comes now waits behind them.
  const auto frame = datagram_bytes(0, std::vector<std::uint8_t>(60000, 0x5A));
  for (int i = 0; i < 200 && testing::metric_value(server_->metrics_text(),
                                                   "corvessa_relay_datagrams_dropped_total{reason=\"queue_full\"}") == 0u;
       ++i) {
    ASSERT_TRUE(flooder->send_bytes(frame).ok());
  }
  // Five times the bound on unsent joins and leaves.
  constexpr int churns = 40;
  for (int i = 0; i < churns; ++i) {
    auto churner = connect(from("127.0.3." + std::to_string(i + 1)));
    ASSERT_TRUE(churner);
    ASSERT_TRUE(churner->join("lobby", "churn").ok());
    churner->drop();
    // Its leave is handled before the next one joins; a slow member cut
    // meanwhile leaves one peer, and the test ends there.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    auto peers = testing::metric_value(server_->metrics_text(), "corvessa_relay_peers");
    while (peers != 2u && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      peers = testing::metric_value(server_->metrics_text(), "corvessa_relay_peers");
    }
    ASSERT_EQ(peers, 2u) << "after " << i + 1 << " joins and leaves\n" << log_text();
  }
  EXPECT_EQ(log_text().find("cut: not reading its messages"), std::string::npos) << log_text();

  // The slow member reads at last: its connection is whole, and every peer
  // it hears of joining it also hears leave.
  std::vector<std::uint16_t> present;
  for (;;) {
    const Received got = slow->receive(1500ms);
    if (got.kind == Kind::TimedOut) break;
    ASSERT_EQ(got.kind, Kind::Binary) << got.error << " " << got.close_code;
    const auto decoded = decode_frame(got.bytes);
    ASSERT_TRUE(decoded.message);
    if (const auto* joined = std::get_if<PeerJoined>(&*decoded.message)) present.push_back(joined->peer);
    if (const auto* left = std::get_if<PeerLeft>(&*decoded.message)) std::erase(present, left->peer);
  }
  EXPECT_EQ(present, std::vector<std::uint16_t>{1});  // the flooder alone
  EXPECT_EQ(testing::metric_value(server_->metrics_text(), "corvessa_relay_peers"), 2u);
}

// The relay's end of a connection: what its socket holds unsent, from
// /proc/net/tcp (a loopback IPv4 relay).
std::optional<std::uint64_t> relay_send_queue(std::uint16_t relay_port, std::uint16_t client_port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  char local_port[8];
  char remote_port[8];
  std::snprintf(local_port, sizeof local_port, "%04X", relay_port);
  std::snprintf(remote_port, sizeof remote_port, "%04X", client_port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (local.ends_with(std::string(":") + local_port) && remote.ends_with(std::string(":") + remote_port)) {
      return std::stoull(queues.substr(0, queues.find(':')), nullptr, 16);
    }
  }
  return std::nullopt;
}

// Left to the system, a member's send buffer grows to megabytes: seconds of
// traffic in front of its bounded queue for a member that reads slowly, and
// that much kernel memory for one that never reads. The buffer is fixed, and
// of it only a little may wait unsent: the rest stays in the member's queue,
// where the age bound sees it.
struct KernelHold {
  const char* name;
  std::size_t unsent_bytes;
  std::uint64_t at_most;
};

class KernelHoldTest : public RelayServerTest, public ::testing::WithParamInterface<KernelHold> {};

TEST_P(KernelHoldTest, TheKernelHoldsLittleForAMemberThatNeverReads) {
  RelayConfig config = unbudgeted(test_config());
  config.unsent_bytes = GetParam().unsent_bytes;
  start(config);
  auto sender = member("lobby", "sender", 0);
  ClientOptions small_window;
  small_window.receive_buffer = 4096;
  auto deaf = connect(small_window);
  ASSERT_TRUE(deaf);
  ASSERT_EQ(deaf->join("lobby", "deaf").value(), 1);
  const auto frame = datagram_bytes(1, std::vector<std::uint8_t>(60000, 0xAB));
  std::uint64_t largest = 0;
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(sender->send_bytes(frame).ok());
    std::this_thread::sleep_for(50ms);
    const auto queued = relay_send_queue(server_->port(), deaf->local_port());
    ASSERT_TRUE(queued) << "no socket from " << server_->port() << " to " << deaf->local_port();
    largest = std::max(largest, *queued);
  }
  std::printf("%s: the relay's socket to a member that never reads held at most %llu bytes\n", GetParam().name,
              static_cast<unsigned long long>(largest));
  EXPECT_GT(largest, 0u);
  EXPECT_LE(largest, GetParam().at_most);
}

INSTANTIATE_TEST_SUITE_P(
    SendBuffer, KernelHoldTest,
    ::testing::Values(
        // 64 KiB, which the system doubles for its bookkeeping.
        KernelHold{"the send buffer alone", 0, 256u * 1024},
        // The unsent limit, plus what one write may add past it: the kernel
        // checks the limit before each of its buffers, not each byte.
        KernelHold{"the default unsent limit", relay_core::DEFAULT_UNSENT_BYTES, relay_core::DEFAULT_UNSENT_BYTES + 64u * 1024}),
    [](const ::testing::TestParamInfo<KernelHold>& info) {
      return info.param.unsent_bytes == 0 ? std::string("SendBufferAlone") : std::string("UnsentLimit");
    });

// Names and rooms are the players' own: none may forge a line, or a part of
// one, or hide what it is.
TEST_F(RelayServerTest, NoNameForgesALineOrHidesInTheLog) {
  start();
  auto mallory = member("r1", "alice' left room 'lobby", 0);
  auto hidden = member("r1", "\xE3\x85\xA4\xE2\x80\x8B", 1, 1);
  auto reversed = member("\xE2\x80\xAE" "1r", "bob", 0);
  EXPECT_TRUE(logged(R"(peer 0 'alice\u{27} left room \u{27}lobby' joined room 'r1')")) << log_text();
  EXPECT_TRUE(logged(R"(peer 1 '\u{3164}\u{200b}' joined room 'r1')")) << log_text();
  EXPECT_TRUE(logged(R"(peer 0 'bob' joined room '\u{202e}1r')")) << log_text();
}

// What every Prometheus exporter says about its process, which dashboards
// and alerts expect, and the relay's version.

}  // namespace
}  // namespace corvessa::relay_test
