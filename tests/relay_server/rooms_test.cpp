#include "relay_server/rooms.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "relay_server/log_text.hpp"

namespace corvessa {
namespace {

// Records what a room queues for it, decoded, with a datagram bound of its own.
class FakeMember : public Member {
 public:
  explicit FakeMember(std::size_t room_for = 1000) : room_for_(room_for) {}

  Outbox::Outcome deliver_datagram(const SharedFrame& frame) override {
    if (received.size() >= room_for_) return Outbox::Outcome::Full;
    take(frame);
    return Outbox::Outcome::Queued;
  }
  void deliver_control(const SharedFrame& frame) override { take(frame); }

  std::vector<RelayMessage> take_all() {
    std::vector<RelayMessage> out(received.begin(), received.end());
    received.clear();
    return out;
  }

  std::deque<RelayMessage> received;

 private:
  void take(const SharedFrame& frame) {
    auto decoded = decode_frame(*frame);
    ASSERT_TRUE(decoded.message);
    received.push_back(*decoded.message);
  }
  std::size_t room_for_;
};

Hello hello(std::string room, std::string player) { return Hello{PROTOCOL_VERSION, std::move(room), std::move(player)}; }

std::vector<std::uint8_t> datagram_frame(std::uint16_t to, std::vector<std::uint8_t> payload) {
  return encode_frame(Datagram{to, 6112, 10247, std::move(payload)});
}

class RoomsTest : public ::testing::Test {
 protected:
  Membership join(FakeMember& member, const std::string& room, const std::string& player) {
    auto joined = rooms.join(hello(room, player), member);
    EXPECT_TRUE(joined.ok()) << joined.error();
    return joined.ok() ? std::move(joined.value()) : Membership{};
  }

  RelayMetrics metrics;
  Rooms rooms{std::nullopt, metrics};
};

TEST_F(RoomsTest, NewcomerGetsWelcomeThenEveryoneAlreadyThereAndTheyGetTheNewcomer) {
  FakeMember a, b, c;
  join(a, "lobby", "ann");
  join(b, "lobby", "bob");
  EXPECT_EQ(a.take_all(), (std::vector<RelayMessage>{Welcome{0}, PeerJoined{1, "bob"}}));
  EXPECT_EQ(b.take_all(), (std::vector<RelayMessage>{Welcome{1}, PeerJoined{0, "ann"}}));

  join(c, "lobby", "cy");
  EXPECT_EQ(c.take_all(), (std::vector<RelayMessage>{Welcome{2}, PeerJoined{0, "ann"}, PeerJoined{1, "bob"}}));
  EXPECT_EQ(a.take_all(), (std::vector<RelayMessage>{PeerJoined{2, "cy"}}));
  EXPECT_EQ(b.take_all(), (std::vector<RelayMessage>{PeerJoined{2, "cy"}}));
  EXPECT_EQ(metrics.rooms.load(), 1);
  EXPECT_EQ(metrics.peers.load(), 3);
}

TEST_F(RoomsTest, LeavingTellsTheRestAndFreesTheLowestIdForTheNextNewcomer) {
  FakeMember m[4];
  Membership seat[4];
  // Appended, not "p" + ... (GCC 12 workaround).
  for (int i = 0; i < 4; ++i) seat[i] = join(m[i], "lobby", std::string("p").append(std::to_string(i)));
  for (auto& member : m) member.take_all();

  rooms.leave(seat[2]);
  rooms.leave(seat[0]);
  EXPECT_EQ(m[1].take_all(), (std::vector<RelayMessage>{PeerLeft{2}, PeerLeft{0}}));
  EXPECT_EQ(m[3].take_all(), (std::vector<RelayMessage>{PeerLeft{2}, PeerLeft{0}}));
  EXPECT_EQ(m[0].take_all(), (std::vector<RelayMessage>{PeerLeft{2}}));  // heard before it left itself
  EXPECT_TRUE(m[2].received.empty());

  FakeMember next, after;
  EXPECT_EQ(join(next, "lobby", "n").peer, 0);
  EXPECT_EQ(join(after, "lobby", "o").peer, 2);
  EXPECT_EQ(metrics.peers.load(), 4);
}

TEST_F(RoomsTest, RoomsAreSeparateAndGoAwayWithTheirLastMember) {
  FakeMember a, b;
  const auto sa = join(a, "one", "a");
  const auto sb = join(b, "two", "b");
  EXPECT_EQ(sa.peer, 0);
  EXPECT_EQ(sb.peer, 0);
  EXPECT_EQ(a.take_all(), (std::vector<RelayMessage>{Welcome{0}}));
  EXPECT_EQ(rooms.room_count(), 2u);
  rooms.leave(sa);
  EXPECT_EQ(rooms.room_count(), 1u);
  EXPECT_EQ(metrics.rooms.load(), 1);
  EXPECT_TRUE(b.take_all() == std::vector<RelayMessage>{Welcome{0}});
}

TEST_F(RoomsTest, RefusalsNameTheirReason) {
  struct Case {
    Hello hello;
    std::string error;
  };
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
    const auto joined = rooms.join(c.hello, member);
    ASSERT_FALSE(joined.ok()) << c.error;
    EXPECT_EQ(joined.error(), c.error);
    EXPECT_TRUE(member.received.empty());
  }
  EXPECT_EQ(rooms.room_count(), 0u);

  FakeMember edge;
  const auto joined = rooms.join(hello(std::string(64, 'r'), std::string(64, 'p')), edge);
  EXPECT_TRUE(joined.ok());
  FakeMember nameless;
  EXPECT_TRUE(rooms.join(hello("x", ""), nameless).ok());
}

TEST_F(RoomsTest, TheTwoHundredFiftyFourthMemberIsRefused) {
  std::vector<FakeMember> members(ROOM_CAPACITY + 1);
  for (std::size_t i = 0; i < ROOM_CAPACITY; ++i) {
    ASSERT_EQ(join(members[i], "full", "p").peer, i);
  }
  const auto refused = rooms.join(hello("full", "late"), members.back());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "room is full");
  EXPECT_TRUE(members.back().received.empty());
  EXPECT_EQ(metrics.peers.load(), 253);
}

TEST(RoomsLimit, MaxRoomsRefusesNewRoomsButNotExistingOnes) {
  RelayMetrics metrics;
  Rooms rooms(2, metrics);
  FakeMember a, b, c, d;
  const auto sa = rooms.join(hello("one", "a"), a);
  ASSERT_TRUE(sa.ok());
  ASSERT_TRUE(rooms.join(hello("two", "b"), b).ok());
  const auto refused = rooms.join(hello("three", "c"), c);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "relay is full");
  const auto sd = rooms.join(hello("one", "d"), d);
  EXPECT_TRUE(sd.ok());
  rooms.leave(*sa);
  EXPECT_EQ(rooms.join(hello("three", "c"), c).error(), "relay is full");  // "one" still has d
  rooms.leave(*sd);
  EXPECT_TRUE(rooms.join(hello("three", "c"), c).ok());
  EXPECT_EQ(rooms.room_count(), 2u);
}

TEST(RoomsLimit, ZeroRoomsRefusesEveryone) {
  RelayMetrics metrics;
  Rooms rooms(0, metrics);
  FakeMember a;
  const auto refused = rooms.join(hello("one", "a"), a);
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

  rooms.forward(seat[1], datagram_frame(EVERY_PEER, {1, 2, 3}));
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

  rooms.forward(seat[0], datagram_frame(2, {9}));
  EXPECT_EQ(m[2].take_all(), (std::vector<RelayMessage>{Datagram{0, 6112, 10247, {9}}}));
  EXPECT_TRUE(m[1].received.empty());

  rooms.forward(seat[0], datagram_frame(0, {9}));    // itself
  rooms.forward(seat[0], datagram_frame(3, {9}));    // free id
  rooms.forward(seat[0], datagram_frame(300, {9}));  // beyond any id
  rooms.forward(seat[0], datagram_frame(65534, {9}));
  for (auto& member : m) EXPECT_TRUE(member.received.empty());
  EXPECT_EQ(metrics.dropped_self.load(), 1u);
  EXPECT_EQ(metrics.dropped_unknown_peer.load(), 3u);
  EXPECT_EQ(metrics.dropped_queue_full.load(), 0u);
}

TEST_F(RoomsTest, AFullMemberLosesDatagramsOthersStillGetThem) {
  FakeMember sender, slow(1), quick;
  const auto from = join(sender, "lobby", "s");
  join(slow, "lobby", "slow");   // Welcome fills its one place
  join(quick, "lobby", "quick");
  quick.take_all();
  rooms.forward(from, datagram_frame(EVERY_PEER, {1}));
  rooms.forward(from, datagram_frame(EVERY_PEER, {2}));
  EXPECT_EQ(quick.take_all().size(), 2u);
  EXPECT_EQ(metrics.dropped_queue_full.load(), 2u);
}

TEST(LogText, LinesShowNamesWithControlCharactersEscaped) {
  EXPECT_EQ(joined_line(3, "bob", "lobby"), "peer 3 'bob' joined room 'lobby'");
  EXPECT_EQ(left_line(0, "", "r"), "peer 0 '' left room 'r'");
  EXPECT_EQ(refused_line("ann", "x", "room is full"), "refused 'ann' for room 'x': room is full");
  EXPECT_EQ(member_subject(7, "a", "b"), "peer 7 'a' in room 'b'");
  EXPECT_EQ(loggable("a\nb\x1b[2J\x7f"), "a\\u{a}b\\u{1b}[2J\\u{7f}");
  EXPECT_EQ(loggable("k\xC2\x85z \xC3\xA9"), "k\\u{85}z \xC3\xA9");  // NEL escaped, é kept
  EXPECT_EQ(loggable(std::string(70, 'r')), std::string(64, 'r') + "...");
  // A cut never splits a character: 63 ASCII bytes then a two-byte é.
  EXPECT_EQ(loggable(std::string(63, 'r') + "\xC3\xA9xyz"), std::string(63, 'r') + "...");
}

TEST(Metrics, RenderedInPrometheusTextFormat) {
  RelayMetrics metrics;
  metrics.connections = 3;
  metrics.rooms = 1;
  metrics.peers = 2;
  metrics.datagrams_forwarded = 10;
  metrics.bytes_forwarded = 1000;
  metrics.count_drop(DropReason::UnknownPeer, 4);
  metrics.count_drop(DropReason::Self);
  metrics.count_drop(DropReason::QueueFull, 6);
  LogDropCounters log_drops;
  log_drops.stdout_lines = 7;
  log_drops.file_lines = 2;
  const std::string text = render_metrics(metrics, &log_drops);
  for (const char* line : {
           "# TYPE corvessa_relay_connections gauge\ncorvessa_relay_connections 3\n",
           "# TYPE corvessa_relay_rooms gauge\ncorvessa_relay_rooms 1\n",
           "# TYPE corvessa_relay_peers gauge\ncorvessa_relay_peers 2\n",
           "# TYPE corvessa_relay_datagrams_forwarded_total counter\ncorvessa_relay_datagrams_forwarded_total 10\n",
           "corvessa_relay_bytes_forwarded_total 1000\n",
           "# TYPE corvessa_relay_datagrams_dropped_total counter\n"
           "corvessa_relay_datagrams_dropped_total{reason=\"unknown_peer\"} 4\n"
           "corvessa_relay_datagrams_dropped_total{reason=\"self\"} 1\n"
           "corvessa_relay_datagrams_dropped_total{reason=\"queue_full\"} 6\n",
           "# TYPE corvessa_relay_log_lines_dropped_total counter\n"
           "corvessa_relay_log_lines_dropped_total{to=\"stdout\"} 7\n"
           "corvessa_relay_log_lines_dropped_total{to=\"file\"} 2\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // A relay whose log keeps no counters shows them as zero.
  EXPECT_NE(render_metrics(metrics).find("corvessa_relay_log_lines_dropped_total{to=\"stdout\"} 0\n"),
            std::string::npos);
}

}  // namespace
}  // namespace corvessa
