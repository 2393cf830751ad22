/*
 * Drives the room logic directly, without sockets or threads: fake members stand in for
 * connections, and what each one was sent is compared message by message, in order. A join returns
 * a Membership, which the test later passes to forward or leave; the sends land in the members'
 * lists and the counts in a RelayMetrics shared with Rooms. Since the lists accumulate, a test
 * drains them with take_all between setup and the step it checks. The later tests cover two
 * neighbours that need no rooms: the log lines built from player and room names, and the metrics
 * text built from the counters.
 */
#include "relay_server/core/rooms.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "corvessa/build_config.hpp"
#include "relay_server/core/log_text.hpp"
#include "relay_server/core/process_metrics.hpp"
#include "relay_server/fake_member.hpp"

namespace corvessa::relay_core {
namespace {

// Gives each test a Rooms without a room limit, and a join that must succeed. Tests of refusals
// call rooms.join themselves, because the helper here would report a refusal as a failure.
class RoomsTest : public ::testing::Test {
 protected:
  Membership join(FakeMember& member, const std::string& room, const std::string& player) {
    // EXPECT, not ASSERT: gtest's fatal assertions work only in functions returning void. After a
    // failed join the test therefore goes on with an empty Membership, and later failures may be
    // mere consequences of this one.
    auto joined = rooms.join(hello(room, player), member, "10.0.0.1");
    EXPECT_TRUE(joined.ok()) << joined.error();
    return joined.ok() ? std::move(joined.value()) : Membership{};
  }

  // Declared before rooms because members are constructed in declaration order and Rooms is given
  // this object to count in.
  RelayMetrics metrics;
  // The limit on one client's seats in a room keeps its default here, which lets a single address
  // take all 253 seats, as the full-room test does from 10.0.0.1.
  Rooms rooms{std::nullopt, metrics};
};

TEST_F(RoomsTest, NewcomerGetsWelcomeThenEveryoneAlreadyThereAndTheyGetTheNewcomer) {
  FakeMember a, b, c;
  join(a, "lobby", "ann");
  join(b, "lobby", "bob");
  // Ids count up from 0 in order of joining. Ann's list holds her own Welcome from before bob
  // came, then the news of him; take_all empties it, so the checks after cy's join see only what
  // that join caused.
  EXPECT_EQ(a.take_all(), (std::vector<RelayMessage>{Welcome{0}, PeerJoined{1, "bob"}}));
  EXPECT_EQ(b.take_all(), (std::vector<RelayMessage>{Welcome{1}, PeerJoined{0, "ann"}}));

  join(c, "lobby", "cy");
  // The Welcome has to come first, as it tells the newcomer its own id; the members already there
  // follow in ascending id.
  EXPECT_EQ(c.take_all(), (std::vector<RelayMessage>{Welcome{2}, PeerJoined{0, "ann"}, PeerJoined{1, "bob"}}));
  EXPECT_EQ(a.take_all(), (std::vector<RelayMessage>{PeerJoined{2, "cy"}}));
  EXPECT_EQ(b.take_all(), (std::vector<RelayMessage>{PeerJoined{2, "cy"}}));
  EXPECT_EQ(metrics.rooms.load(), 1);
  EXPECT_EQ(metrics.peers.load(), 3);
}

TEST_F(RoomsTest, LeavingTellsTheRestAndFreesTheLowestIdForTheNextNewcomer) {
  FakeMember m[4];
  // Kept in an array because leave needs the Membership that join returned, not just the id.
  Membership seat[4];
  // Appended, not "p" + ... (GCC 12 workaround).
  for (int i = 0; i < 4; ++i) seat[i] = join(m[i], "lobby", std::string("p").append(std::to_string(i)));
  for (auto& member : m) member.take_all();

  // The higher id leaves first on purpose: if freed ids were handed out in the order they were
  // freed, the next newcomer would get 2 instead of 0.
  rooms.leave(seat[2]);
  rooms.leave(seat[0]);
  EXPECT_EQ(m[1].take_all(), (std::vector<RelayMessage>{PeerLeft{2}, PeerLeft{0}}));
  EXPECT_EQ(m[3].take_all(), (std::vector<RelayMessage>{PeerLeft{2}, PeerLeft{0}}));
  EXPECT_EQ(m[0].take_all(), (std::vector<RelayMessage>{PeerLeft{2}}));  // heard before it left itself
  // Nothing is sent to a member about its own leave, nor about seat 0's leave, which came after
  // it.
  EXPECT_TRUE(m[2].received.empty());

  FakeMember next, after;
  // Seats 0 and 2 are free, so the two newcomers take 0 and then 2. The peer count returns to 4:
  // four joined, two left, two joined.
  EXPECT_EQ(join(next, "lobby", "n").peer, 0);
  EXPECT_EQ(join(after, "lobby", "o").peer, 2);
  EXPECT_EQ(metrics.peers.load(), 4);
}

TEST_F(RoomsTest, RoomsAreSeparateAndGoAwayWithTheirLastMember) {
  FakeMember a, b;
  const auto sa = join(a, "one", "a");
  const auto sb = join(b, "two", "b");
  // Ids belong to a room, so the first member of each room gets 0.
  EXPECT_EQ(sa.peer, 0);
  EXPECT_EQ(sb.peer, 0);
  // Nothing about b, who joined the other room meanwhile.
  EXPECT_EQ(a.take_all(), (std::vector<RelayMessage>{Welcome{0}}));
  EXPECT_EQ(rooms.room_count(), 2u);
  rooms.leave(sa);
  // The room goes with its last member inside leave itself; no later sweep is needed for the count
  // or the gauge to drop.
  EXPECT_EQ(rooms.room_count(), 1u);
  EXPECT_EQ(metrics.rooms.load(), 1);
  EXPECT_TRUE(b.take_all() == std::vector<RelayMessage>{Welcome{0}});
}

TEST_F(RoomsTest, RefusalsNameTheirReason) {
  struct Case {
    Hello hello;
    std::string error;
  };
  // Cases that break several rules at once pin the order of the checks: version, then room name,
  // then player name. A room of 65 bytes with a player of 65 bytes is thus refused for its room.
  const std::vector<Case> cases = {
      {Hello{0, "r", "p"}, "unsupported protocol version 0"},
      {Hello{2, "r", "p"}, "unsupported protocol version 2"},
      {Hello{65535, "", std::string(70, 'p')}, "unsupported protocol version 65535"},  // version is judged first
      {hello("", "p"), "room name must be 1 to 64 bytes"},
      {hello(std::string(65, 'r'), "p"), "room name must be 1 to 64 bytes"},
      {hello(std::string(65, 'r'), std::string(65, 'p')), "room name must be 1 to 64 bytes"},
      {hello("r", std::string(65, 'p')), "player name must be at most 64 bytes"},
  };
  for (const auto& c : cases) {
    FakeMember member;
    const auto joined = rooms.join(c.hello, member, "10.0.0.1");
    ASSERT_FALSE(joined.ok()) << c.error;
    EXPECT_EQ(joined.error(), c.error);
    // The reason goes to the caller as the error; Rooms itself sends the refused member nothing.
    EXPECT_TRUE(member.received.empty());
  }
  // A refused Hello must not leave an empty room behind, as nobody would ever leave it and so
  // close it.
  EXPECT_EQ(rooms.room_count(), 0u);

  // Both names at exactly 64 bytes are the longest accepted; one byte more is refused above.
  FakeMember edge;
  const auto joined = rooms.join(hello(std::string(64, 'r'), std::string(64, 'p')), edge, "10.0.0.1");
  EXPECT_TRUE(joined.ok());
  // Unlike a room name, a player name may be empty.
  FakeMember nameless;
  EXPECT_TRUE(rooms.join(hello("x", ""), nameless, "10.0.0.1").ok());
}

TEST_F(RoomsTest, TheTwoHundredFiftyFourthMemberIsRefused) {
  // One more than the 253 seats: the extra member at the back is the one refused.
  std::vector<FakeMember> members(ROOM_SEATS + 1);
  for (std::size_t i = 0; i < ROOM_SEATS; ++i) {
    // ASSERT ends the test at the first wrong id rather than repeating the failure for every seat
    // after it. Ids run from 0 to 252.
    ASSERT_EQ(join(members[i], "full", "p").peer, i);
  }
  const auto refused = rooms.join(hello("full", "late"), members.back(), "10.0.0.1");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "room is full");
  EXPECT_TRUE(members.back().received.empty());
  EXPECT_EQ(metrics.peers.load(), 253);
}

// Whom each control message is news of goes with it, so that a member's
// queue can let a leave cancel a join it has not sent yet.
TEST_F(RoomsTest, JoinsAndLeavesSayWhomTheyAreAbout) {
  FakeMember a, b, c;
  join(a, "lobby", "ann");
  join(b, "lobby", "bob");
  const auto cy = join(c, "lobby", "cy");
  rooms.leave(cy);
  // Turns the news into words so that a failed comparison prints something readable.
  const auto shown = [](const std::vector<PeerNews>& news) {
    std::vector<std::string> out;
    for (const auto& n : news) {
      out.push_back(n.kind == PeerNews::Kind::Joined ? "joined " + std::to_string(n.peer)
                    : n.kind == PeerNews::Kind::Left ? "left " + std::to_string(n.peer)
                                                     : "none");
    }
    return out;
  };
  // There is one entry per control message, the Welcome included; it is news of nobody, hence
  // "none".
  EXPECT_EQ(shown(a.news), (std::vector<std::string>{"none", "joined 1", "joined 2", "left 2"}));
  EXPECT_EQ(shown(b.news), (std::vector<std::string>{"none", "joined 0", "joined 2", "left 2"}));
  // Cy's own leave is absent: it goes only to those who stay.
  EXPECT_EQ(shown(c.news), (std::vector<std::string>{"none", "joined 0", "joined 1"}));
}

// One client (an IPv4 address or an IPv6 /64) may hold only so many members
// of one room: a few addresses can no longer fill a room, and the player
// whose name they took can still get in.
TEST(RoomsLimit, OneClientHoldsAtMostItsSeatsInOneRoom) {
  RelayMetrics metrics;
  // The third argument allows each client 2 seats in a room.
  Rooms rooms(std::nullopt, metrics, 2);
  std::vector<FakeMember> members(8);
  std::vector<Membership> seats;
  // Keeps the Membership of successful joins only, in order, so seats[0] is members[0]'s. Every
  // player is called alice, which shows that names need not be unique in a room.
  const auto take = [&](FakeMember& member, const char* room, const char* client) {
    auto joined = rooms.join(hello(room, "alice"), member, client);
    if (joined.ok()) seats.push_back(*joined);
    return joined.ok() ? std::string("ok") : joined.error();
  };
  EXPECT_EQ(take(members[0], "lobby", "2001:db8::/64"), "ok");
  EXPECT_EQ(take(members[1], "lobby", "2001:db8::/64"), "ok");
  EXPECT_EQ(take(members[2], "lobby", "2001:db8::/64"), "too many members from one address");
  EXPECT_TRUE(members[2].received.empty());
  // Other clients, and the same client in another room, are not affected.
  EXPECT_EQ(take(members[3], "lobby", "203.0.113.7"), "ok");
  EXPECT_EQ(take(members[4], "den", "2001:db8::/64"), "ok");
  // Two plus one in the lobby and one in the den; the refused join is not counted.
  EXPECT_EQ(metrics.peers.load(), 4);
  // A member that leaves gives its client's seat back.
  rooms.leave(seats[0]);
  // The leave took this client from 2 lobby seats to 1, so one join fits and the next is refused
  // again.
  EXPECT_EQ(take(members[5], "lobby", "2001:db8::/64"), "ok");
  EXPECT_EQ(take(members[6], "lobby", "2001:db8::/64"), "too many members from one address");
}

// The /64s of one /56 hold four times a client's seats in a room together.
TEST(RoomsLimit, TheSlash64sOfOneSlash56HoldFourTimesAClientsSeats) {
  RelayMetrics metrics;
  Rooms rooms(std::nullopt, metrics, /*max_seats_per_client=*/2);
  std::vector<FakeMember> members(10);
  for (int i = 0; i < 8; ++i) {
    // Yields 2001:db8:1:100::/64 up to 2001:db8:1:170::/64, eight different /64s that share their
    // first 56 bits. Each holds one seat, well under its own limit of 2, so only the joint limit
    // of 4 x 2 = 8 can refuse the ninth.
    const std::string client = "2001:db8:1:1" + std::to_string(i) + "0::/64";
    EXPECT_TRUE(rooms.join(hello("lobby", "p"), members[i], client).ok()) << client;
  }
  // 1ff is the last /64 of the same /56 and holds no seat yet; it is refused for what its
  // neighbours hold. 200, just after it, begins the next /56.
  const auto refused = rooms.join(hello("lobby", "p"), members[8], "2001:db8:1:1ff::/64");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "too many members from one address");
  EXPECT_TRUE(rooms.join(hello("lobby", "p"), members[9], "2001:db8:1:200::/64").ok());  // another /56
}

TEST(RoomsLimit, MaxRoomsRefusesNewRoomsButNotExistingOnes) {
  RelayMetrics metrics;
  Rooms rooms(2, metrics);
  FakeMember a, b, c, d;
  const auto sa = rooms.join(hello("one", "a"), a, "10.0.0.1");
  ASSERT_TRUE(sa.ok());
  ASSERT_TRUE(rooms.join(hello("two", "b"), b, "10.0.0.1").ok());
  const auto refused = rooms.join(hello("three", "c"), c, "10.0.0.1");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "relay is full");
  // With both rooms taken, joining one that exists still works, since the limit counts rooms and
  // not members.
  const auto sd = rooms.join(hello("one", "d"), d, "10.0.0.1");
  EXPECT_TRUE(sd.ok());
  rooms.leave(*sa);
  EXPECT_EQ(rooms.join(hello("three", "c"), c, "10.0.0.1").error(), "relay is full");  // "one" still has d
  // Now "one" is empty and gone, leaving 1 room of 2, so "three" can open.
  rooms.leave(*sd);
  EXPECT_TRUE(rooms.join(hello("three", "c"), c, "10.0.0.1").ok());
  EXPECT_EQ(rooms.room_count(), 2u);
}

TEST(RoomsLimit, ZeroRoomsRefusesEveryone) {
  // A limit of 0 means no rooms at all; no limit is spelled std::nullopt.
  RelayMetrics metrics;
  Rooms rooms(0, metrics);
  FakeMember a;
  const auto refused = rooms.join(hello("one", "a"), a, "10.0.0.1");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "relay is full");
}

TEST_F(RoomsTest, BroadcastReachesEveryOtherMemberWithTheSendersId) {
  FakeMember m[3], elsewhere;
  Membership seat[3];
  for (int i = 0; i < 3; ++i) seat[i] = join(m[i], "lobby", "p");
  join(elsewhere, "other", "q");
  for (auto& member : m) member.take_all();
  elsewhere.take_all();

  rooms.forward(seat[1], datagram_frame(EVERY_PEER, {1, 2, 3}), Outbox::Clock::time_point{});
  // The frame went in with EVERY_PEER in its peer field and comes out with 1, the sender's id, in
  // the same field. Ports and payload are unchanged.
  const RelayMessage expected = Datagram{1, 6112, 10247, {1, 2, 3}};
  EXPECT_EQ(m[0].take_all(), std::vector<RelayMessage>{expected});
  EXPECT_EQ(m[2].take_all(), std::vector<RelayMessage>{expected});
  EXPECT_TRUE(m[1].received.empty());
  EXPECT_TRUE(elsewhere.received.empty());
}

TEST_F(RoomsTest, UnicastReachesOneAndBadDestinationsAreDroppedByReason) {
  FakeMember m[3];
  Membership seat[3];
  for (int i = 0; i < 3; ++i) seat[i] = join(m[i], "lobby", "p");
  for (auto& member : m) member.take_all();

  rooms.forward(seat[0], datagram_frame(2, {9}), Outbox::Clock::time_point{});
  EXPECT_EQ(m[2].take_all(), (std::vector<RelayMessage>{Datagram{0, 6112, 10247, {9}}}));
  EXPECT_TRUE(m[1].received.empty());

  // Each of these four goes nowhere and is counted once: the first as self, the other three as
  // unknown peer. 65534 is one below the broadcast value 65535, so it must be treated as an
  // ordinary id that nobody has.
  rooms.forward(seat[0], datagram_frame(0, {9}), Outbox::Clock::time_point{});    // itself
  rooms.forward(seat[0], datagram_frame(3, {9}), Outbox::Clock::time_point{});    // free id
  rooms.forward(seat[0], datagram_frame(300, {9}), Outbox::Clock::time_point{});  // beyond any id
  rooms.forward(seat[0], datagram_frame(65534, {9}), Outbox::Clock::time_point{});
  for (auto& member : m) EXPECT_TRUE(member.received.empty());
  EXPECT_EQ(metrics.dropped_self.load(), 1u);
  EXPECT_EQ(metrics.dropped_unknown_peer.load(), 3u);
  EXPECT_EQ(metrics.dropped_queue_full.load(), 0u);
}

TEST_F(RoomsTest, AFullMemberLosesDatagramsOthersStillGetThem) {
  // slow has room for one message; the others are not limited in this way.
  FakeMember sender, slow(1), quick;
  const auto from = join(sender, "lobby", "s");
  join(slow, "lobby", "slow");   // Welcome fills its one place
  join(quick, "lobby", "quick");
  // Drops the Welcome and the join news, so that the size checked below counts datagrams only.
  quick.take_all();
  rooms.forward(from, datagram_frame(EVERY_PEER, {1}), Outbox::Clock::time_point{});
  rooms.forward(from, datagram_frame(EVERY_PEER, {2}), Outbox::Clock::time_point{});
  EXPECT_EQ(quick.take_all().size(), 2u);
  // One for each broadcast that slow missed. The PeerJoined sent to slow after its place was
  // filled does not count here, as the counter is for datagrams.
  EXPECT_EQ(metrics.dropped_queue_full.load(), 2u);
}

TEST(LogText, LinesShowNamesWithControlCharactersEscaped) {
  EXPECT_EQ(joined_line(3, "bob", "lobby"), "peer 3 'bob' joined room 'lobby'");
  EXPECT_EQ(left_line(0, "", "r"), "peer 0 '' left room 'r'");
  EXPECT_EQ(refused_line("ann", "x", "2001:db8::/64", "room is full"),
            "refused 'ann' for room 'x' from 2001:db8::/64: room is full");
  EXPECT_EQ(member_subject(7, "a", "b"), "peer 7 'a' in room 'b'");
  // The cut is at 64 bytes and the dots come on top, so a shortened name takes up to 67.
  EXPECT_EQ(loggable(std::string(70, 'r')), std::string(64, 'r') + "...");
  // A cut never splits a character: 63 ASCII bytes then a two-byte é.
  EXPECT_EQ(loggable(std::string(63, 'r') + "\xC3\xA9xyz"), std::string(63, 'r') + "...");
}

// Names and rooms are the players' own text: none of it may forge a line,
// or a part of one, or hide what it is.
TEST(LogText, NoNameCanForgeALineOrAPartOfOneOrHideItself) {
  // The description is shown through SCOPED_TRACE when a case fails, as the names themselves may
  // be invisible when printed.
  struct Case {
    const char* what;
    std::string player;
    std::string line;  // its joined_line in room "r1" as peer 0
  };
  const Case cases[] = {
      {"a quote that ends the name early", "alice' left room 'lobby",
       R"(peer 0 'alice\u{27} left room \u{27}lobby' joined room 'r1')"},
      {"a line feed and a terminal escape", "a\nb\x1b[2J\x7f", R"(peer 0 'a\nb\u{1b}[2J\u{7f}' joined room 'r1')"},
      {"a C1 control beside an accent", "k\xC2\x85z \xC3\xA9", "peer 0 'k\\u{85}z \xC3\xA9' joined room 'r1'"},
      {"a right-to-left override", "\xE2\x80\xAE" "1r' moor", R"(peer 0 '\u{202e}1r\u{27} moor' joined room 'r1')"},
      {"a zero-width space", "al\xE2\x80\x8Bice", R"(peer 0 'al\u{200b}ice' joined room 'r1')"},
      {"a name of Hangul fillers only", "\xE3\x85\xA4\xE3\x85\xA4", R"(peer 0 '\u{3164}\u{3164}' joined room 'r1')"},
      {"quotes and backslashes, which are harmless", R"(say "hi" \o/)", R"(peer 0 'say "hi" \o/' joined room 'r1')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(joined_line(0, c.player, "r1"), c.line);
  }
  // Rooms are escaped the same way, in every kind of line.
  EXPECT_EQ(left_line(2, "bo", "it's"), R"(peer 2 'bo' left room 'it\u{27}s')");
  EXPECT_EQ(refused_line("x'", "y\n", "10.0.0.1", "room is full"),
            R"(refused 'x\u{27}' for room 'y\n' from 10.0.0.1: room is full)");
  EXPECT_EQ(member_subject(1, "\xE2\x81\xA6", "r"), R"(peer 1 '\u{2066}' in room 'r')");
}

TEST(Metrics, RenderedInPrometheusTextFormat) {
  RelayMetrics metrics;
  metrics.connections = 3;
  metrics.rooms = 1;
  metrics.peers = 2;
  metrics.draining = 1;
  metrics.datagrams_forwarded = 10;
  metrics.bytes_forwarded = 1000;
  // The amounts differ for each reason, so a count shown under the wrong label makes the test
  // fail. Without an amount, count_drop adds one.
  metrics.count_drop(DropReason::UnknownPeer, 4);
  metrics.count_drop(DropReason::Self);
  metrics.count_drop(DropReason::QueueFull, 6);
  metrics.count_drop(DropReason::RateLimited, 8);
  metrics.count_drop(DropReason::Stale, 5);
  metrics.count_drop(DropReason::GlobalQueueFull, 3);
  metrics.queued_bytes = 4096;
  metrics.evicted_not_reading = 2;
  // One refusal for the rate and two for the address; max_connections is left alone to show that
  // an untouched reason is still printed, as 0.
  metrics.count_refusal(ConnectionRefusal::ConnectionRate);
  metrics.count_refusal(ConnectionRefusal::TooManyFromAddress);
  metrics.count_refusal(ConnectionRefusal::TooManyFromAddress);
  LogDropCounters log_drops;
  log_drops.stdout_lines = 7;
  log_drops.file_lines = 2;
  ProcessSample process;
  process.cpu_seconds = 12.5;
  process.resident_bytes = 9'437'184;
  process.open_fds = 42;
  process.max_fds = 1'048'576;
  // Large enough to catch default stream formatting, which keeps six significant digits and would
  // print 1.73438e+09. The fraction .25 is exact in binary, so the expected text is too.
  process.start_time_seconds = 1'734'380'000.25;
  const std::string text = render_metrics(metrics, &log_drops, &process);
  // Each entry is searched for as one piece: where it spans several lines, these must be adjacent
  // and in this order, but the order of the entries among themselves is free.
  for (const std::string& line : std::vector<std::string>{
           "# TYPE corvessa_relay_connections gauge\ncorvessa_relay_connections 3\n",
           "# TYPE corvessa_relay_rooms gauge\ncorvessa_relay_rooms 1\n",
           "# TYPE corvessa_relay_peers gauge\ncorvessa_relay_peers 2\n",
           // The members under the name an upgrade waits on, and the drain.
           "# TYPE corvessa_relay_members gauge\ncorvessa_relay_members 2\n",
           "# TYPE corvessa_relay_draining gauge\ncorvessa_relay_draining 1\n",
           "# TYPE corvessa_relay_datagrams_forwarded_total counter\ncorvessa_relay_datagrams_forwarded_total 10\n",
           "corvessa_relay_bytes_forwarded_total 1000\n",
           "# TYPE corvessa_relay_datagrams_dropped_total counter\n"
           "corvessa_relay_datagrams_dropped_total{reason=\"unknown_peer\"} 4\n"
           "corvessa_relay_datagrams_dropped_total{reason=\"self\"} 1\n"
           "corvessa_relay_datagrams_dropped_total{reason=\"queue_full\"} 6\n"
           "corvessa_relay_datagrams_dropped_total{reason=\"rate_limited\"} 8\n"
           "corvessa_relay_datagrams_dropped_total{reason=\"stale\"} 5\n"
           "corvessa_relay_datagrams_dropped_total{reason=\"global_queue_full\"} 3\n",
           "# TYPE corvessa_relay_queued_bytes gauge\ncorvessa_relay_queued_bytes 4096\n",
           "# TYPE corvessa_relay_members_evicted_total counter\n"
           "corvessa_relay_members_evicted_total{reason=\"not_reading\"} 2\n",
           "corvessa_relay_connections_refused_total{reason=\"max_connections\"} 0\n"
           "corvessa_relay_connections_refused_total{reason=\"max_connections_per_address\"} 2\n"
           "corvessa_relay_connections_refused_total{reason=\"connection_rate\"} 1\n",
           "# TYPE corvessa_relay_build_info gauge\ncorvessa_relay_build_info{version=\"" +
               std::string(build::version) + "\"} 1\n",
           "# TYPE process_cpu_seconds_total counter\nprocess_cpu_seconds_total 12.5\n",
           "# TYPE process_resident_memory_bytes gauge\nprocess_resident_memory_bytes 9437184\n",
           "# TYPE process_open_fds gauge\nprocess_open_fds 42\n",
           "# TYPE process_max_fds gauge\nprocess_max_fds 1048576\n",
           "# TYPE process_start_time_seconds gauge\nprocess_start_time_seconds 1734380000.25\n",
           "# TYPE corvessa_relay_log_lines_dropped_total counter\n"
           "corvessa_relay_log_lines_dropped_total{to=\"stdout\"} 7\n"
           "corvessa_relay_log_lines_dropped_total{to=\"file\"} 2\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // A relay whose log keeps no counters shows them as zero; one that cannot
  // read /proc leaves the process out rather than show zeros.
  const std::string bare = render_metrics(metrics);
  EXPECT_NE(bare.find("corvessa_relay_log_lines_dropped_total{to=\"stdout\"} 0\n"), std::string::npos);
  // Searches for the bare prefix, so no series name in the relay's own metrics may contain
  // process_ either.
  EXPECT_EQ(bare.find("process_"), std::string::npos);
}

TEST(Metrics, TheProcessIsReadFromProc) {
  const auto sample = read_process_sample();
  // ASSERT because everything below dereferences the sample, which is empty where /proc cannot be
  // read.
  ASSERT_TRUE(sample);
  // A loose bound that still catches a wrong unit: a figure left in 4 KiB pages would pass it only
  // for a process of about 4 GB.
  EXPECT_GT(sample->resident_bytes, 1'000'000u);
  EXPECT_GE(sample->open_fds, 3u);  // standard input, output and error at least
  EXPECT_GE(sample->max_fds, sample->open_fds);
  // Seconds since the Unix epoch on the wall clock, the same scale as start_time_seconds; the
  // second of slack below allows for rounding in the start time.
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Started before now, and not long ago (a test run is minutes at most).
  EXPECT_LE(sample->start_time_seconds, now + 1);
  EXPECT_GT(sample->start_time_seconds, now - 3600);
  EXPECT_GE(sample->cpu_seconds, 0.0);
}

}  // namespace
}  // namespace corvessa::relay_core
