// The relay in-process on 127.0.0.1 with a system-chosen port, driven by real
// WebSocket clients over loopback.
#include "relay_server/net/relay_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>

#include "relay_server/relay_test_client.hpp"
#include "relay_server/test_certificate.hpp"
#include "support/scratch_folder.hpp"

namespace corvessa {
namespace {

using relay_core::OutboxLimits;
using relay_core::RelayConfig;
using relay_net::RelayServer;

using namespace std::chrono_literals;
using testing::read_text;
using testing::ScratchFolder;
using testing::ClientOptions;
using testing::Received;
using testing::TestClient;
using Kind = Received::Kind;

constexpr std::uint16_t CLOSE_NORMAL = 1000;
constexpr std::uint16_t CLOSE_GOING_AWAY = 1001;
constexpr std::uint16_t CLOSE_UNSUPPORTED_DATA = 1003;
constexpr std::uint16_t CLOSE_BAD_PAYLOAD = 1007;
constexpr std::uint16_t CLOSE_POLICY = 1008;
constexpr std::uint16_t CLOSE_TOO_BIG = 1009;

// Two threads, so the strands are what keeps each connection's handlers
// apart; CTest runs the suite again with CORVESSA_TEST_RELAY_THREADS=1, where
// the relay leaves them out.
RelayConfig test_config() {
  RelayConfig config;
  config.listen_host = "127.0.0.1";
  config.listen_port = 0;
  const char* threads = std::getenv("CORVESSA_TEST_RELAY_THREADS");
  config.threads = threads != nullptr && std::string_view(threads) == "1" ? 1 : 2;
  return config;
}

// No budget a member could reach: for tests that flood on purpose, about
// queues and sockets rather than what one member may send.
RelayConfig unbudgeted(RelayConfig config) {
  config.member_datagrams_per_second = 1'000'000'000;
  config.member_bytes_per_second = 1'000'000'000'000;
  return config;
}

// Options that connect from one loopback address of 127.0.0.0/8.
ClientOptions from(const std::string& address) {
  ClientOptions options;
  options.source_address = address;
  return options;
}

class RelayServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server_) server_->stop();
  }

  void start(RelayConfig config = test_config()) {
    auto server = RelayServer::start(std::move(config), [this](std::string_view line) {
      const std::lock_guard guard(lock_);
      lines_.emplace_back(line);
    });
    ASSERT_TRUE(server.ok()) << server.error();
    server_ = std::move(server.value());
  }

  std::unique_ptr<TestClient> connect(const ClientOptions& options = {}) {
    auto client = TestClient::connect(server_->port(), options);
    EXPECT_TRUE(client.ok()) << client.error();
    return client.ok() ? std::move(client.value()) : nullptr;
  }

  // A joined member; its own Welcome and the PeerJoined of those already
  // there are read and checked to be as many as `others`.
  std::unique_ptr<TestClient> member(const std::string& room, const std::string& player, std::uint16_t expected_id,
                                     std::size_t others = 0) {
    auto client = connect();
    if (!client) return nullptr;
    const auto id = client->join(room, player);
    EXPECT_TRUE(id.ok()) << id.error();
    if (id.ok()) {
      EXPECT_EQ(*id, expected_id) << player;
    }
    for (std::size_t i = 0; i < others; ++i) {
      std::string why;
      const auto joined = client->receive_message(5s, &why);
      EXPECT_TRUE(joined && std::holds_alternative<PeerJoined>(*joined)) << player << ": " << why;
    }
    return client;
  }

  std::string metrics() {
    const auto reply = testing::http_get(server_->port(), "/metrics");
    EXPECT_TRUE(reply.ok()) << reply.error();
    return reply.ok() ? reply->body : std::string();
  }

  // Counters move when a write completes, which may be a moment after the
  // client has its message.
  void expect_metric(const std::string& sample, std::uint64_t expected) {
    std::optional<std::uint64_t> value;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    do {
      value = testing::metric_value(metrics(), sample);
      if (value == expected) return;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << sample << " is " << (value ? std::to_string(*value) : "missing") << ", expected " << expected;
  }

  bool logged(const std::string& line) {
    return logged_where([&](const std::string& logged_line) { return logged_line == line; });
  }

  bool logged_starting(const std::string& start) {
    return logged_where([&](const std::string& logged_line) { return logged_line.starts_with(start); });
  }

  // Waits a while for a line that `matches`.
  template <class Matches>
  bool logged_where(Matches matches) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    do {
      {
        const std::lock_guard guard(lock_);
        if (std::find_if(lines_.begin(), lines_.end(), matches) != lines_.end()) return true;
      }
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  std::string log_text() {
    const std::lock_guard guard(lock_);
    std::string text;
    for (const auto& line : lines_) text += line + "\n";
    return text;
  }

  std::mutex lock_;
  std::vector<std::string> lines_;
  std::unique_ptr<RelayServer> server_;  // after lines_: stopped before they go
};

// The next message must be exactly `expected`.
void expect_message(TestClient& client, const RelayMessage& expected) {
  std::string why;
  const auto got = client.receive_message(5s, &why);
  ASSERT_TRUE(got) << "expected " << to_string(expected) << ", got " << why;
  EXPECT_EQ(*got, expected) << to_string(*got);
}

// An Error with `text`, then the relay's Close with `code`.
void expect_error_then_close(TestClient& client, const std::string& text, std::uint16_t code) {
  expect_message(client, Error{text});
  const Received closed = client.receive();
  EXPECT_EQ(closed.kind, Kind::Closed) << closed.error;
  EXPECT_EQ(closed.close_code, code);
}

void expect_close(TestClient& client, std::uint16_t code, const std::string& reason = "") {
  const Received closed = client.receive();
  ASSERT_EQ(closed.kind, Kind::Closed) << closed.error;
  EXPECT_EQ(closed.close_code, code);
  if (!reason.empty()) {
    EXPECT_EQ(closed.close_reason, reason);
  }
}

std::vector<std::uint8_t> datagram_bytes(std::uint16_t peer, std::vector<std::uint8_t> payload) {
  return encode_frame(Datagram{peer, 6112, 10247, std::move(payload)});
}

// ------------------------------------------------------------------ joining

TEST_F(RelayServerTest, MembersGetLowestFreeIdsAndHearOfEachOthersComingsAndGoings) {
  start();
  auto ann = member("lobby", "ann", 0);
  auto bob = member("lobby", "bob", 1, 1);
  expect_message(*ann, PeerJoined{1, "bob"});
  auto cy = member("lobby", "cy", 2, 2);
  expect_message(*ann, PeerJoined{2, "cy"});
  expect_message(*bob, PeerJoined{2, "cy"});

  bob->drop();  // no Close: a vanished connection counts as leaving too
  expect_message(*ann, PeerLeft{1});
  expect_message(*cy, PeerLeft{1});

  auto dee = connect();
  ASSERT_TRUE(dee);
  const auto id = dee->join("lobby", "dee");
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_EQ(*id, 1);
  expect_message(*dee, PeerJoined{0, "ann"});
  expect_message(*dee, PeerJoined{2, "cy"});
  expect_message(*ann, PeerJoined{1, "dee"});
  expect_message(*cy, PeerJoined{1, "dee"});

  EXPECT_TRUE(logged("peer 0 'ann' joined room 'lobby'"));
  EXPECT_TRUE(logged("peer 1 'bob' left room 'lobby'"));
  EXPECT_TRUE(logged("peer 1 'dee' joined room 'lobby'"));
  expect_metric("corvessa_relay_connections", 3);
  expect_metric("corvessa_relay_rooms", 1);
  expect_metric("corvessa_relay_peers", 3);
}

TEST_F(RelayServerTest, EveryRefusalSendsItsErrorThenCloses) {
  RelayConfig config = test_config();
  config.max_rooms = 1;
  start(config);
  auto keeper = member("open", "keeper", 0);

  struct Case {
    Hello hello;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Hello{2, "open", "p"}, "unsupported protocol version 2"},
      {Hello{0, "open", "p"}, "unsupported protocol version 0"},
      {Hello{1, "", "p"}, "room name must be 1 to 64 bytes"},
      {Hello{1, std::string(65, 'r'), "p"}, "room name must be 1 to 64 bytes"},
      {Hello{1, "open", std::string(65, 'p')}, "player name must be at most 64 bytes"},
      {Hello{1, "another", "p"}, "relay is full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto client = connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(c.hello).ok());
    expect_error_then_close(*client, c.error, CLOSE_NORMAL);
  }
  EXPECT_TRUE(logged("refused 'p' for room 'another' from 127.0.0.1: relay is full"));
  // None of them got into the open room.
  auto next = member("open", "next", 1);
  expect_message(*keeper, PeerJoined{1, "next"});
}

// A room of 253 players: a LAN party's worth of them per address, sixteen
// addresses.
ClientOptions crowd_address(std::size_t member) { return from("127.0.1." + std::to_string(1 + member / 16)); }

TEST_F(RelayServerTest, TheTwoHundredFiftyFourthMemberOfARoomIsRefused) {
  start();
  std::vector<std::unique_ptr<TestClient>> members;
  for (std::uint16_t id = 0; id < 253; ++id) {
    auto client = connect(crowd_address(id));
    ASSERT_TRUE(client);
    // Appended, not "p" + ... (GCC 12 workaround).
    const auto joined = client->join("crowd", std::string("p").append(std::to_string(id)));
    ASSERT_TRUE(joined.ok()) << joined.error();
    ASSERT_EQ(*joined, id);
    members.push_back(std::move(client));
  }
  auto late = connect(from("127.0.2.1"));
  ASSERT_TRUE(late);
  ASSERT_TRUE(late->send(Hello{1, "crowd", "late"}).ok());
  expect_error_then_close(*late, "room is full", CLOSE_NORMAL);
  expect_metric("corvessa_relay_peers", 253);

  // A freed seat is taken again.
  members[17]->drop();
  expect_metric("corvessa_relay_peers", 252);
  auto again = connect(crowd_address(17));
  ASSERT_TRUE(again);
  const auto id = again->join("crowd", "again");
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_EQ(*id, 17);
}

// ------------------------------------------------------------------ forwarding

TEST_F(RelayServerTest, BroadcastReachesEveryOtherMemberAndUnicastOneWithTheSendersId) {
  start();
  auto a = member("lobby", "a", 0);
  auto b = member("lobby", "b", 1, 1);
  auto c = member("lobby", "c", 2, 2);
  auto stranger = member("elsewhere", "s", 0);
  expect_message(*a, PeerJoined{1, "b"});
  expect_message(*a, PeerJoined{2, "c"});
  expect_message(*b, PeerJoined{2, "c"});

  const std::vector<std::uint8_t> payload = {0, 1, 0xFF, 0x80, 42};
  ASSERT_TRUE(a->send_bytes(datagram_bytes(EVERY_PEER, payload)).ok());
  for (TestClient* receiver : {b.get(), c.get()}) {
    const Received got = receiver->receive();
    ASSERT_EQ(got.kind, Kind::Binary);
    EXPECT_EQ(got.bytes, datagram_bytes(0, payload));  // byte for byte, only `peer` rewritten
  }

  ASSERT_TRUE(b->send_bytes(datagram_bytes(2, {7})).ok());
  expect_message(*c, Datagram{1, 6112, 10247, {7}});

  // Dropped: to itself, to a free id, to an id no room can have.
  ASSERT_TRUE(c->send_bytes(datagram_bytes(2, {1})).ok());
  ASSERT_TRUE(c->send_bytes(datagram_bytes(3, {2})).ok());
  ASSERT_TRUE(c->send_bytes(datagram_bytes(4000, {3})).ok());
  // Messages from one member are handled in order, so once this one is in,
  // the three before it were dropped rather than delayed.
  ASSERT_TRUE(c->send_bytes(datagram_bytes(0, {4})).ok());
  expect_message(*a, Datagram{2, 6112, 10247, {4}});
  // The sender heard nothing of its own broadcast, b nothing of the unicast
  // to c, and the other room nothing at all.
  ASSERT_TRUE(stranger->send_bytes(datagram_bytes(EVERY_PEER, {5})).ok());
  ASSERT_TRUE(c->send_bytes(datagram_bytes(EVERY_PEER, {6})).ok());
  expect_message(*a, Datagram{2, 6112, 10247, {6}});
  expect_message(*b, Datagram{2, 6112, 10247, {6}});

  expect_metric("corvessa_relay_datagrams_forwarded_total", 6);
  expect_metric("corvessa_relay_bytes_forwarded_total", 2 * payload.size() + 4);
  expect_metric("corvessa_relay_datagrams_dropped_total{reason=\"self\"}", 1);
  expect_metric("corvessa_relay_datagrams_dropped_total{reason=\"unknown_peer\"}", 2);
  expect_metric("corvessa_relay_datagrams_dropped_total{reason=\"queue_full\"}", 0);
}

TEST_F(RelayServerTest, TheLargestDatagramPassesAndOneByteMoreClosesWithMessageTooBig) {
  start();
  auto a = member("lobby", "a", 0);
  auto b = member("lobby", "b", 1, 1);
  expect_message(*a, PeerJoined{1, "b"});

  std::vector<std::uint8_t> payload(MAX_DATAGRAM_PAYLOAD);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(a->send(Datagram{1, 6112, 6112, payload}).ok());
  expect_message(*b, Datagram{0, 6112, 6112, payload});

  std::vector<std::uint8_t> too_big = datagram_bytes(1, std::vector<std::uint8_t>(MAX_DATAGRAM_PAYLOAD));
  too_big.push_back(0);  // 65,519 bytes: larger than any valid frame, whatever it holds
  ASSERT_TRUE(a->send_bytes(too_big).ok());
  expect_close(*a, CLOSE_TOO_BIG);
  expect_message(*b, PeerLeft{0});
  EXPECT_TRUE(logged("peer 0 'a' in room 'lobby' closed: message larger than 65518 bytes"));
}

TEST_F(RelayServerTest, MessagesThatAreNotFramesCloseOnlyTheSenderWithTheMatchingCode) {
  start();
  struct Case {
    const char* name;
    bool text;
    std::vector<std::uint8_t> bytes;
    std::uint16_t code;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"text", true, {'h', 'i'}, CLOSE_UNSUPPORTED_DATA, "text message"},
      {"unknown tag", false, {9}, CLOSE_BAD_PAYLOAD, "unknown frame tag 9"},
      {"truncated", false, {5, 0, 1}, CLOSE_BAD_PAYLOAD, "frame truncated"},
      {"trailing", false, {2, 0, 5, 0}, CLOSE_BAD_PAYLOAD, "trailing bytes after frame"},
      {"empty", false, {}, CLOSE_BAD_PAYLOAD, "frame truncated"},
      {"bad utf-8", false, {1, 0, 1, 0, 1, 0xFF, 0, 0}, CLOSE_BAD_PAYLOAD, "string is not valid UTF-8"},
  };
  auto witness = member("lobby", "w", 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto offender = member("lobby", "o", 1, 1);
    expect_message(*witness, PeerJoined{1, "o"});
    const Status sent = c.text ? offender->send_text(std::string(c.bytes.begin(), c.bytes.end()))
                               : offender->send_bytes(c.bytes);
    ASSERT_TRUE(sent.ok()) << sent.error();
    expect_close(*offender, c.code, c.reason);
    expect_message(*witness, PeerLeft{1});
  }
  // Before joining, the same rules apply.
  auto stranger = connect();
  ASSERT_TRUE(stranger->send_text("hello?").ok());
  expect_close(*stranger, CLOSE_UNSUPPORTED_DATA, "text message");
  EXPECT_TRUE(logged("new connection closed: text message"));
}

TEST_F(RelayServerTest, AnyOtherMessageIsAProtocolViolationThatClosesOnlyTheOffender) {
  start();
  struct Case {
    RelayMessage message;
    bool joined;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Hello{1, "lobby", "again"}, true, "unexpected Hello"},
      {Welcome{3}, true, "unexpected Welcome"},
      {PeerJoined{3, "x"}, true, "unexpected PeerJoined"},
      {PeerLeft{3}, true, "unexpected PeerLeft"},
      {Error{"no"}, true, "unexpected Error"},
      {Datagram{EVERY_PEER, 1, 2, {3}}, false, "unexpected Datagram"},
      {Welcome{0}, false, "unexpected Welcome"},
  };
  auto witness = member("lobby", "w", 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::unique_ptr<TestClient> offender;
    if (c.joined) {
      offender = member("lobby", "o", 1, 1);
      expect_message(*witness, PeerJoined{1, "o"});
    } else {
      offender = connect();
    }
    ASSERT_TRUE(offender->send(c.message).ok());
    expect_error_then_close(*offender, c.error, CLOSE_POLICY);
    if (c.joined) expect_message(*witness, PeerLeft{1});
  }
  EXPECT_TRUE(logged("peer 1 'o' in room 'lobby' closed: unexpected Hello"));
  EXPECT_TRUE(logged("new connection closed: unexpected Datagram"));
  // The witness is still a member in good standing.
  ASSERT_TRUE(witness->send_bytes(datagram_bytes(EVERY_PEER, {1})).ok());
  auto late = member("lobby", "late", 1, 1);
  expect_message(*witness, PeerJoined{1, "late"});
}

// ------------------------------------------------------------------ liveness

// The rules of both limits are the core's (member_protocol_test.cpp); this
// is their wiring: the deadline timer, and pings counting as signs of life.
TEST_F(RelayServerTest, AMemberThatSendsNothingForTheIdleLimitIsClosedPingsKeepOneAlive) {
  RelayConfig config = test_config();
  config.idle_limit = 1s;
  config.hello_limit = 1s;
  start(config);
  auto silent = connect();  // never says Hello
  ASSERT_TRUE(silent);
  auto pinger = member("lobby", "pinger", 0);
  auto sleeper = member("lobby", "sleeper", 1, 1);
  expect_message(*pinger, PeerJoined{1, "sleeper"});

  // Three idle limits of pings every quarter limit.
  std::optional<Received> sleeper_end;
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(pinger->send_ping().ok());
    if (!sleeper_end) {
      const Received got = sleeper->receive(250ms);
      if (got.kind != Kind::TimedOut) sleeper_end = got;
    } else {
      std::this_thread::sleep_for(250ms);
    }
  }
  ASSERT_TRUE(sleeper_end);
  EXPECT_EQ(sleeper_end->kind, Kind::Closed);
  EXPECT_EQ(sleeper_end->close_code, CLOSE_POLICY);
  EXPECT_EQ(sleeper_end->close_reason, "idle for 1 s");
  expect_message(*pinger, PeerLeft{1});
  EXPECT_TRUE(logged("peer 1 'sleeper' in room 'lobby' closed: idle for 1 s"));
  expect_close(*silent, CLOSE_POLICY, "no Hello within 1 s");
  EXPECT_TRUE(logged("new connection closed: no Hello within 1 s"));

  auto newcomer = member("lobby", "new", 1, 1);
  expect_message(*pinger, PeerJoined{1, "new"});
}

// A member whose downlink is congested is still read: its pings are answered
// at once rather than behind the datagrams queued for it, so what it sends
// keeps reaching its room and the idle limit never finds it silent. Over wss
// every socket write is asynchronous, which is where a pong stuck behind them
// used to stop the member's reading for good.
TEST_F(RelayServerTest, AMemberWithACongestedDownlinkIsStillReadAndNeverClosedAsIdle) {
  ScratchFolder folder;
  const auto files = testing::make_test_certificate(folder.path());
  ASSERT_TRUE(files.ok()) << files.error();
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    RelayConfig config = unbudgeted(test_config());
    // Long enough that a loaded machine does not close the third member,
    // which only pings, before the slow one.
    config.idle_limit = 2s;
    config.close_grace = 1s;
    ClientOptions options;
    if (tls) {
      config.tls_cert = files->certificate;
      config.tls_key = files->key;
      options.trusted_certificate = files->certificate;
    }
    if (server_) server_->stop();
    start(config);
    ClientOptions slow_options = options;
    slow_options.receive_buffer = 4096;
    auto slow = connect(slow_options);
    auto flooder = connect(options);
    auto third = connect(options);
    ASSERT_TRUE(slow && flooder && third);
    ASSERT_EQ(slow->join("lobby", "slow").value(), 0);
    ASSERT_EQ(flooder->join("lobby", "flooder").value(), 1);
    ASSERT_EQ(third->join("lobby", "third").value(), 2);
    expect_message(*third, PeerJoined{0, "slow"});
    expect_message(*third, PeerJoined{1, "flooder"});

    // Twenty times what the slow member reads, for as long as the test runs, in
    // large datagrams so that even the relay's socket buffer, which the
    // system grows to megabytes, is full within moments.
    std::atomic<bool> flooding = true;
    Status flood_end;
    std::thread flood([&] {
      const auto frame = datagram_bytes(0, std::vector<std::uint8_t>(60000, 0x5A));
      while (flooding && flood_end.ok()) {
        flood_end = flooder->send_bytes(frame);
        std::this_thread::sleep_for(5ms);
      }
    });

    // A ping and a datagram for the third member every quarter of a second
    // (the third pings too, having nothing to say of its own): first until
    // the slow member's queue overflows (its downlink is full, however large
    // the system let its socket buffer grow), then for one and a half idle
    // limits while the slow member reads one message every tenth of a second
    // (a pong stuck behind the datagrams would have it closed within one).
    const std::string queue_full = "corvessa_relay_datagrams_dropped_total{reason=\"queue_full\"}";
    std::optional<std::chrono::steady_clock::time_point> until;
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    std::uint8_t sent = 0;
    std::vector<std::uint8_t> arrived;
    std::optional<Received> slow_end;
    const auto drain_third = [&](std::chrono::milliseconds wait) {
      for (;;) {
        const auto got = third->receive_message(wait);
        if (!got) return;
        if (const auto* datagram = std::get_if<Datagram>(&*got); datagram && datagram->peer == 0) {
          arrived.push_back(datagram->payload.at(0));
        }
      }
    };
    auto next_ping = std::chrono::steady_clock::now();
    auto next_read = next_ping;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (slow_end || (until && now >= *until) || now >= give_up) break;
      if (!until && testing::metric_value(server_->metrics_text(), queue_full) > 0u) until = now + 3s;
      if (now >= next_ping) {
        ASSERT_TRUE(slow->send_ping().ok());
        ASSERT_TRUE(slow->send_bytes(datagram_bytes(2, {sent})).ok());
        ASSERT_TRUE(third->send_ping().ok());
        ++sent;
        next_ping += 250ms;
      }
      if (until && now >= next_read) {
        const Received got = slow->receive(1ms);
        if (got.kind == Kind::Closed || got.kind == Kind::Failed) slow_end = got;
        next_read += 100ms;
      }
      drain_third(5ms);
    }
    flooding = false;
    flood.join();
    EXPECT_TRUE(flood_end.ok()) << flood_end.error();
    EXPECT_TRUE(until) << "the slow member's queue never overflowed";

    EXPECT_FALSE(slow_end) << "the slow member's connection ended: " << slow_end->error << " "
                           << slow_end->close_code << " " << slow_end->close_reason;
    // Every datagram of the slow member reached the third, in order.
    const auto all_in = std::chrono::steady_clock::now() + 5s;
    while (arrived.size() < sent && std::chrono::steady_clock::now() < all_in) drain_third(50ms);
    std::vector<std::uint8_t> expected(sent);
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(arrived, expected);
    EXPECT_EQ(log_text().find("'slow' in room 'lobby' closed"), std::string::npos) << log_text();
    EXPECT_EQ(testing::metric_value(server_->metrics_text(), "corvessa_relay_peers"), 3u);
    // Leaving now spares the shutdown its close grace on a member that is
    // still far behind.
    slow->drop();
  }
}

// ------------------------------------------------------------------ HTTP

TEST_F(RelayServerTest, HealthMetricsAndNotFound) {
  start();
  struct Case {
    std::string target;
    int status;
    std::string body_start;
  };
  const std::vector<Case> cases = {
      {"/healthz", 200, "ok"},
      {"/healthz?probe=1", 200, "ok"},
      {"/metrics", 200, "# HELP corvessa_relay_connections"},
      {"/", 404, "not found"},
      {"/healthz/", 404, "not found"},
      {"/metrics.txt", 404, "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto reply = testing::http_get(server_->port(), c.target);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body.compare(0, c.body_start.size(), c.body_start), 0) << reply->body;
    if (c.target == "/healthz") {
      EXPECT_EQ(reply->body, "ok");
    }
  }
  const auto metrics = testing::http_get(server_->port(), "/metrics");
  ASSERT_TRUE(metrics.ok());
  EXPECT_EQ(metrics->content_type, "text/plain; version=0.0.4; charset=utf-8");
}

TEST_F(RelayServerTest, AWebSocketUpgradeOnAnyPathOpensARelayConnection) {
  start();
  for (const std::string target : {"/", "/relay", "/any/path?room=x"}) {
    auto client = connect(ClientOptions{target, std::nullopt});
    ASSERT_TRUE(client);
    const auto id = client->join("room" + target, "p");
    ASSERT_TRUE(id.ok()) << target << ": " << id.error();
    EXPECT_EQ(*id, 0);
  }
}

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
  auto ann = connect(from("127.0.0.2"));
  auto bob = connect(from("127.0.0.3"));
  ASSERT_TRUE(ann && bob);
  ASSERT_EQ(ann->join("lobby", "ann").value(), 0);
  ASSERT_EQ(bob->join("lobby", "bob").value(), 1);
  expect_message(*ann, PeerJoined{1, "bob"});
  expect_message(*bob, PeerJoined{0, "ann"});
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

// What one member sends is bounded: past 1 MiB of payload a second (the
// default) its datagrams are dropped, once each however many they were
// broadcast to, and it keeps its seat.
TEST_F(RelayServerTest, AMemberOverItsBudgetLosesTheExcessOnceEachAndKeepsItsSeat) {
  start();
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
    // A second's worth at once, then a MiB a second.
    const double budget = 1024.0 * 1024.0 * (1 + seconds);
    EXPECT_LE(static_cast<double>(passed), budget / 60000 + 1) << "over " << seconds << " s";
  }
  // A second later the budget is there again.
  std::this_thread::sleep_for(1100ms);
  ASSERT_TRUE(flooder->send_bytes(datagram_bytes(1, {42})).ok());
  expect_message(*ann, Datagram{0, 6112, 10247, {42}});
  EXPECT_EQ(log_text().find("'flooder' in room 'lobby' closed"), std::string::npos) << log_text();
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
// that much kernel memory for one that never reads.
TEST_F(RelayServerTest, TheKernelHoldsLittleForAMemberThatNeverReads) {
  start(unbudgeted(test_config()));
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
  std::printf("the relay's socket to a member that never reads held at most %llu bytes\n",
              static_cast<unsigned long long>(largest));
  // The buffer is set to 64 KiB, which the system doubles for its bookkeeping.
  EXPECT_GT(largest, 0u);
  EXPECT_LE(largest, 256u * 1024);
}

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
TEST_F(RelayServerTest, MetricsTellOfTheProcessAndTheVersionAndPassPromtool) {
  start();
  const std::string text = metrics();
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto number = [&](const std::string& name) -> double {
    const auto at = text.find("\n" + name + " ");
    if (at == std::string::npos) {
      ADD_FAILURE() << name << " missing from\n" << text;
      return -1;
    }
    return std::stod(text.substr(at + name.size() + 2));
  };
  EXPECT_GE(number("process_cpu_seconds_total"), 0.0);
  EXPECT_GT(number("process_resident_memory_bytes"), 1e6);
  EXPECT_GE(number("process_open_fds"), 3.0);
  EXPECT_GE(number("process_max_fds"), number("process_open_fds"));
  EXPECT_NEAR(number("process_start_time_seconds"), now, 3600.0);
  EXPECT_NE(text.find("\ncorvessa_relay_build_info{version=\"0."), std::string::npos) << text;

  // Prometheus's own checker, where it is installed (scripts/install-deps.sh
  // puts it on every test machine).
  if (!std::filesystem::exists("/usr/bin/promtool")) GTEST_SKIP() << "no promtool";
  ScratchFolder folder;
  const auto body = folder.path() / "metrics.txt";
  std::ofstream(body) << text;
  const auto said = folder.path() / "promtool.txt";
  const int status = std::system(("/usr/bin/promtool check metrics < " + body.string() + " > " + said.string() +
                                  " 2>&1").c_str());
  EXPECT_EQ(status, 0) << read_text(said);
  EXPECT_EQ(read_text(said), "") << text;
}

// ------------------------------------------------------------------ TLS

TEST_F(RelayServerTest, WssCarriesTheSameProtocolAndTheSameEndpoints) {
  ScratchFolder folder;
  const auto files = testing::make_test_certificate(folder.path());
  ASSERT_TRUE(files.ok()) << files.error();
  RelayConfig config = test_config();
  config.tls_cert = files->certificate;
  config.tls_key = files->key;
  start(config);
  EXPECT_TRUE(logged("listening on wss://127.0.0.1:" + std::to_string(server_->port())));

  const ClientOptions tls{"/", files->certificate};
  auto a = connect(tls);
  auto b = connect(tls);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->join("secure", "a").value(), 0);
  ASSERT_EQ(b->join("secure", "b").value(), 1);
  expect_message(*b, PeerJoined{0, "a"});
  expect_message(*a, PeerJoined{1, "b"});
  ASSERT_TRUE(b->send(Datagram{EVERY_PEER, 6112, 6112, {1, 2, 3}}).ok());
  expect_message(*a, Datagram{1, 6112, 6112, {1, 2, 3}});

  const auto health = testing::http_get(server_->port(), "/healthz", files->certificate);
  ASSERT_TRUE(health.ok()) << health.error();
  EXPECT_EQ(health->body, "ok");
  // Plain WebSocket on a wss relay gets nowhere.
  EXPECT_FALSE(TestClient::connect(server_->port()).ok());

  std::thread stopping([&] { server_->stop(); });
  expect_close(*a, CLOSE_GOING_AWAY);
  expect_close(*b, CLOSE_GOING_AWAY);
  stopping.join();
}

TEST_F(RelayServerTest, AReloadServesNewConnectionsTheNewPairAndCountsIt) {
  ScratchFolder folder;
  std::filesystem::create_directories(folder.path() / "b");
  const auto a = testing::make_test_certificate(folder.path());
  const auto b = testing::make_test_certificate(folder.path() / "b");
  ASSERT_TRUE(a.ok() && b.ok());
  RelayConfig config = test_config();
  config.tls_cert = a->certificate;
  config.tls_key = a->key;
  start(config);
  auto before = connect(ClientOptions{"/", a->certificate});
  ASSERT_TRUE(before);
  ASSERT_EQ(before->join("secure", "before").value(), 0);

  std::filesystem::copy_file(b->certificate, a->certificate, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(b->key, a->key, std::filesystem::copy_options::overwrite_existing);
  server_->reload_tls();
  ASSERT_TRUE(logged_starting("reloaded certificate " + a->certificate.string() + ", valid until "));
  EXPECT_EQ(testing::served_certificate(server_->port()).value(), read_text(b->certificate));
  const auto metrics = testing::http_get(server_->port(), "/metrics", b->certificate);
  ASSERT_TRUE(metrics.ok()) << metrics.error();
  EXPECT_EQ(testing::metric_value(metrics->body, "corvessa_relay_tls_reloads_total{result=\"ok\"}"), 1u);
  auto after = connect(ClientOptions{"/", b->certificate});
  ASSERT_TRUE(after);
  ASSERT_EQ(after->join("secure", "after").value(), 1);
  expect_message(*before, PeerJoined{1, "after"});
}

TEST_F(RelayServerTest, AWsRelayHasNothingToReloadAndSaysSo) {
  start();
  server_->reload_tls();
  EXPECT_TRUE(logged("nothing to reload: serving ws, without a certificate"));
  const std::string text = metrics();
  EXPECT_EQ(testing::metric_value(text, "corvessa_relay_tls_reloads_total{result=\"ok\"}"), 0u);
  EXPECT_EQ(testing::metric_value(text, "corvessa_relay_tls_reloads_total{result=\"failed\"}"), 0u);
  EXPECT_EQ(text.find("corvessa_relay_tls_certificate_expiry"), std::string::npos) << text;
}

// ------------------------------------------------------------------ load and shutdown

TEST_F(RelayServerTest, ABacklogToOneMemberArrivesWholeInOrderAndTheCloseComesLast) {
  RelayConfig config = unbudgeted(test_config());
  config.outbox = OutboxLimits{100000, 1 << 30, 1024};  // nothing dropped: every frame must arrive
  start(config);
  auto sender = member("lobby", "sender", 0);
  auto receiver = member("lobby", "receiver", 1, 1);
  expect_message(*sender, PeerJoined{1, "receiver"});

  // Frame sizes on both sides of each WebSocket length form (payload 114 is a
  // 125-byte frame, 115 a 126-byte one) up to the largest datagram, many
  // megabytes in all, so the relay's writes fill the socket and go out in
  // part while more gathers behind them.
  const std::size_t payloads[] = {0, 1, 114, 115, 116, 1000, 20000, MAX_DATAGRAM_PAYLOAD};
  const auto payload_of = [&](std::size_t i) {
    std::vector<std::uint8_t> payload(payloads[i % std::size(payloads)]);
    for (std::size_t b = 0; b < payload.size(); ++b) payload[b] = static_cast<std::uint8_t>(i + b * 31);
    if (!payload.empty()) payload[0] = static_cast<std::uint8_t>(i);
    return payload;
  };
  constexpr std::size_t per_phase = 400;
  std::uint64_t payload_bytes = 0;
  for (std::size_t i = 0; i < per_phase; ++i) {
    const auto payload = payload_of(i);
    payload_bytes += payload.size();
    ASSERT_TRUE(sender->send_bytes(datagram_bytes(1, payload)).ok()) << i;
  }
  // Only now does the receiver read: every datagram, whole and in order.
  for (std::size_t i = 0; i < per_phase; ++i) {
    const Received got = receiver->receive();
    ASSERT_EQ(got.kind, Kind::Binary) << i << ": " << got.error;
    ASSERT_EQ(got.bytes, datagram_bytes(0, payload_of(i))) << i;
  }
  expect_metric("corvessa_relay_datagrams_forwarded_total", per_phase);
  expect_metric("corvessa_relay_bytes_forwarded_total", payload_bytes);

  // A second backlog cut short by shutdown: what arrives is still whole and
  // in order, a prefix of what was sent, and the Close comes after it.
  for (std::size_t i = per_phase; i < 2 * per_phase; ++i) {
    ASSERT_TRUE(sender->send_bytes(datagram_bytes(1, payload_of(i))).ok()) << i;
  }
  ASSERT_TRUE(sender->send_bytes(datagram_bytes(0, {1})).ok());  // to itself: counted once the flood is handled
  expect_metric("corvessa_relay_datagrams_dropped_total{reason=\"self\"}", 1);
  std::thread stopping([&] { server_->stop(); });
  std::size_t next = per_phase;
  for (;;) {
    const Received got = receiver->receive();
    if (got.kind != Kind::Binary) {
      EXPECT_EQ(got.kind, Kind::Closed) << got.error;
      EXPECT_EQ(got.close_code, CLOSE_GOING_AWAY);
      break;
    }
    ASSERT_LT(next, 2 * per_phase);
    ASSERT_EQ(got.bytes, datagram_bytes(0, payload_of(next))) << next;
    ++next;
  }
  expect_close(*sender, CLOSE_GOING_AWAY);
  stopping.join();
}

TEST_F(RelayServerTest, AMemberThatNeverReadsLosesDatagramsNotTheRelaysMemory) {
  RelayConfig config = unbudgeted(test_config());
  config.outbox = OutboxLimits{16, 64 * 1024, 64};
  start(config);
  auto sender = member("lobby", "sender", 0);
  auto deaf = member("lobby", "deaf", 1, 1);  // reads nothing from here on
  expect_message(*sender, PeerJoined{1, "deaf"});

  // Far more than the socket buffers on both sides can hold.
  const std::vector<std::uint8_t> frame = datagram_bytes(1, std::vector<std::uint8_t>(60000, 0xAB));
  constexpr int sent = 600;  // 36 MB
  for (int i = 0; i < sent; ++i) ASSERT_TRUE(sender->send_bytes(frame).ok()) << i;
  // The sender is still served, and its messages are handled in order: once
  // this datagram to itself is counted as dropped, the flood has been dealt with.
  ASSERT_TRUE(sender->send_bytes(datagram_bytes(0, {1})).ok());
  expect_metric("corvessa_relay_datagrams_dropped_total{reason=\"self\"}", 1);

  const std::string text = metrics();
  const auto dropped = testing::metric_value(text, "corvessa_relay_datagrams_dropped_total{reason=\"queue_full\"}");
  const auto forwarded = testing::metric_value(text, "corvessa_relay_datagrams_forwarded_total");
  ASSERT_TRUE(dropped && forwarded);
  EXPECT_GT(*dropped, 0u);
  // What was neither written nor dropped waits in the queue, which holds at
  // most 16 datagrams.
  EXPECT_LE(sent - static_cast<int>(*dropped) - static_cast<int>(*forwarded), 16);
  // What was written but not read sits in the two sockets' buffers or in the
  // relay's own write buffer, which must stay within a few frames; a relay
  // that buffered without bound would count nearly everything as written.
  const auto largest_socket_buffer = [](const char* path) {
    std::ifstream file(path);
    std::uint64_t low = 0, initial = 0, high = 0;
    file >> low >> initial >> high;
    return high;
  };
  const std::uint64_t kernel_bytes =
      largest_socket_buffer("/proc/sys/net/ipv4/tcp_wmem") + largest_socket_buffer("/proc/sys/net/ipv4/tcp_rmem");
  ASSERT_GT(kernel_bytes, 0u);
  constexpr std::uint64_t relay_buffer_frames = 4;
  EXPECT_LE(*forwarded, kernel_bytes / frame.size() + relay_buffer_frames);
}

TEST_F(RelayServerTest, StopSendsEveryMemberACloseAndEndsEveryConnection) {
  start();
  auto a = member("one", "a", 0);
  auto b = member("two", "b", 0);
  auto waiting = connect();  // upgraded, no Hello yet
  // stop() waits for the members to answer the Close, so they read meanwhile.
  std::thread stopping([&] { server_->stop(); });
  expect_close(*a, CLOSE_GOING_AWAY, "relay shutting down");
  expect_close(*b, CLOSE_GOING_AWAY);
  expect_close(*waiting, CLOSE_GOING_AWAY);
  stopping.join();
  // Exactly the three: a connection that has just been upgraded is counted
  // once, as its member, not also as the HTTP request it came in as.
  EXPECT_TRUE(logged("shutting down: closing 3 connections")) << log_text();
  EXPECT_TRUE(logged("stopped"));
  EXPECT_FALSE(TestClient::connect(server_->port()).ok());
}

}  // namespace
}  // namespace corvessa
