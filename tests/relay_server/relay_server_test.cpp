// The relay in-process, driven by real WebSocket clients over loopback: who
// joins, what is forwarded, when a member is closed, a backlog, shutdown.
#include <gtest/gtest.h>

#include "relay_server/relay_server_fixture.hpp"

namespace corvessa::relay_test {
namespace {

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

// ------------------------------------------------------------------ load and shutdown

TEST_F(RelayServerTest, ABacklogToOneMemberArrivesWholeInOrderAndTheCloseComesLast) {
  RelayConfig config = unbudgeted(test_config());
  // Nothing dropped, for the queue's bounds nor for age: every frame must arrive.
  config.outbox = OutboxLimits{100000, 1 << 30, 1024, std::chrono::hours(1)};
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
  const auto full = testing::metric_value(text, "corvessa_relay_datagrams_dropped_total{reason=\"queue_full\"}");
  // Those that waited past the age bound are dropped when the writer comes to them.
  const auto stale = testing::metric_value(text, "corvessa_relay_datagrams_dropped_total{reason=\"stale\"}");
  const auto forwarded = testing::metric_value(text, "corvessa_relay_datagrams_forwarded_total");
  ASSERT_TRUE(full && stale && forwarded);
  EXPECT_GT(*full, 0u);
  const auto dropped = std::optional<std::uint64_t>(*full + *stale);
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
}  // namespace corvessa::relay_test
