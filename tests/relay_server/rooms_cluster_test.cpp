// Rooms and a member's join as one node of a cluster sees them, against a
// fake cluster that records what it is told and a fake seat registry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay_server/core/hub.hpp"
#include "relay_server/core/member_protocol.hpp"
#include "relay_server/core/rooms.hpp"
#include "relay_server/fake_member.hpp"

namespace corvessa::relay_core {
namespace {

using Heard = Rooms::Heard;

class FakeCluster : public RoomCluster {
 public:
  RoomKey key_of(std::string_view room) const override {
    RoomKey key{};
    std::copy_n(room.begin(), std::min(room.size(), key.size()), key.begin());
    return key;
  }
  void room_opened(const RoomKey&) override { said.push_back("opened"); }
  void room_closed(const RoomKey&) override { said.push_back("closed"); }
  void member_joined(const RoomKey&, std::uint16_t peer, std::string_view player) override {
    said.push_back("joined " + std::to_string(peer) + " " + std::string(player));
  }
  void member_left(const RoomKey&, std::uint16_t peer) override { said.push_back("left " + std::to_string(peer)); }
  void datagram(const RoomKey&, std::uint16_t from, std::uint16_t to, std::span<const std::uint8_t> frame) override {
    const auto sender = datagram_destination(frame);  // the frame's peer field holds the sender by now
    said.push_back("datagram " + std::to_string(from) + "->" + std::to_string(to) + " as " +
                   std::to_string(sender ? *sender : -1));
  }
  std::vector<std::string> take() { return std::exchange(said, {}); }
  std::vector<std::string> said;
};

class RoomsInACluster : public ::testing::Test {
 protected:
  RoomsInACluster() { rooms.set_cluster(&cluster); }

  Membership join(FakeMember& member, const std::string& player, std::uint16_t claimed) {
    auto joined = rooms.join(hello("lan", player), member, "10.0.0.1", claimed);
    EXPECT_TRUE(joined.ok()) << joined.error();
    return joined.ok() ? std::move(joined.value()) : Membership{};
  }
  // A datagram from seat `from` of another node, as that node sends it.
  static SharedFrame from_elsewhere(std::uint16_t from, std::uint8_t mark) {
    return std::make_shared<std::vector<std::uint8_t>>(encode_frame(Datagram{from, 1, 2, {mark}}));
  }

  RelayMetrics metrics;
  Rooms rooms{std::nullopt, metrics};
  FakeCluster cluster;
  const RoomKey lan = cluster.key_of("lan");
};

TEST_F(RoomsInACluster, MembersHereAndElsewhereHearOfEachOtherAndTheClusterHearsOfOurs) {
  FakeMember ann;
  const auto seat = join(ann, "ann", 4);
  EXPECT_EQ(ann.take_all(), (std::vector<RelayMessage>{Welcome{4}}));
  EXPECT_EQ(cluster.take(), (std::vector<std::string>{"opened", "joined 4 ann"}));

  EXPECT_EQ(rooms.remote_joined(lan, 0, "b", "bob"), Heard::Applied);
  EXPECT_EQ(rooms.remote_joined(lan, 0, "b", "bob"), Heard::Duplicate);
  EXPECT_EQ(rooms.remote_joined(lan, 4, "b", "eve"), Heard::Conflict);
  EXPECT_EQ(rooms.remote_joined(cluster.key_of("other"), 1, "b", "cy"), Heard::UnknownRoom);
  EXPECT_EQ(ann.take_all(), (std::vector<RelayMessage>{PeerJoined{0, "bob"}}));
  EXPECT_EQ(metrics.cluster_members_elsewhere.load(), 1);

  // Out: a broadcast once for all of elsewhere, a unicast to a seat elsewhere
  // once, a unicast to nobody nowhere. The budget counts bob.
  rooms.forward(seat, datagram_frame(EVERY_PEER, {1}), {});
  rooms.forward(seat, datagram_frame(0, {2}), {});
  rooms.forward(seat, datagram_frame(9, {3}), {});
  EXPECT_EQ(cluster.take(), (std::vector<std::string>{"datagram 4->65535 as 4", "datagram 4->0 as 4"}));
  EXPECT_EQ(metrics.dropped_unknown_peer.load(), 1u);
  EXPECT_EQ(rooms.reach(seat, datagram_frame(EVERY_PEER, {})), 1u);

  // In: from a member shown here, to everybody or to ann; from a stranger, nothing.
  EXPECT_EQ(rooms.remote_datagram(lan, 0, EVERY_PEER, from_elsewhere(0, 5), {}), Heard::Applied);
  EXPECT_EQ(rooms.remote_datagram(lan, 0, 4, from_elsewhere(0, 6), {}), Heard::Applied);
  EXPECT_EQ(rooms.remote_datagram(lan, 0, 7, from_elsewhere(0, 7), {}), Heard::NotHere);
  EXPECT_EQ(rooms.remote_datagram(lan, 2, EVERY_PEER, from_elsewhere(2, 8), {}), Heard::UnknownMember);
  EXPECT_EQ(ann.take_all(), (std::vector<RelayMessage>{Datagram{0, 1, 2, {5}}, Datagram{0, 1, 2, {6}}}));

  // A leave from another node than the seat's holder is about somebody else.
  EXPECT_EQ(rooms.remote_left(lan, 0, "c"), Heard::UnknownMember);
  EXPECT_EQ(rooms.remote_left(lan, 0, "b"), Heard::Applied);
  EXPECT_EQ(ann.take_all(), (std::vector<RelayMessage>{PeerLeft{0}}));

  rooms.leave(seat);
  EXPECT_EQ(cluster.take(), (std::vector<std::string>{"left 4", "closed"}));
  EXPECT_EQ(rooms.room_count(), 0u);
}

TEST_F(RoomsInACluster, AClaimedSeatStillShownForAnotherNodeChangesHands) {
  FakeMember ann, cy;
  const auto seat = join(ann, "ann", 0);
  ASSERT_EQ(rooms.remote_joined(lan, 1, "b", "bob"), Heard::Applied);
  ann.take_all();
  // Bob's leave is still on its way when the store gives seat 1 to cy.
  join(cy, "cy", 1);
  EXPECT_EQ(ann.take_all(), (std::vector<RelayMessage>{PeerLeft{1}, PeerJoined{1, "cy"}}));
  EXPECT_EQ(cy.take_all(), (std::vector<RelayMessage>{Welcome{1}, PeerJoined{0, "ann"}}));
  EXPECT_EQ(rooms.remote_left(lan, 1, "b"), Heard::UnknownMember);
  EXPECT_EQ(metrics.cluster_members_elsewhere.load(), 0);
  (void)seat;
}

TEST_F(RoomsInACluster, OnlyAMemberOfThisNodeIsToldItsSeatIsGone) {
  FakeMember ann;
  join(ann, "ann", 3);
  ASSERT_EQ(rooms.remote_joined(lan, 1, "b", "bob"), Heard::Applied);
  EXPECT_TRUE(rooms.evict(lan, 3, "seat taken"));
  EXPECT_FALSE(rooms.evict(lan, 1, "seat taken"));  // bob is another node's to tell
  EXPECT_FALSE(rooms.evict(lan, 7, "seat taken"));
  EXPECT_FALSE(rooms.evict(cluster.key_of("other"), 3, "seat taken"));
  EXPECT_EQ(ann.evicted, (std::vector<std::string>{"seat taken"}));
}

TEST_F(RoomsInACluster, CandidatesAreTheFreeSeatsFirstThenThoseShownElsewhere) {
  FakeMember ann;
  join(ann, "ann", 0);
  ASSERT_EQ(rooms.remote_joined(lan, 1, "b", "bob"), Heard::Applied);
  const auto candidates = rooms.seat_candidates(hello("lan", "cy"), "10.0.0.2");
  ASSERT_TRUE(candidates.ok()) << candidates.error();
  ASSERT_EQ(candidates->size(), ROOM_SEATS - 1);
  EXPECT_EQ((*candidates)[0], 2);
  EXPECT_EQ(candidates->back(), 1);
  EXPECT_FALSE(rooms.seat_candidates(hello("", "cy"), "10.0.0.2").ok());
}

TEST_F(RoomsInACluster, LosingTheClusterOrANodeShowsItsMembersAsLeft) {
  FakeMember ann;
  join(ann, "ann", 0);
  ASSERT_EQ(rooms.remote_joined(lan, 1, "b", "bob"), Heard::Applied);
  ASSERT_EQ(rooms.remote_joined(lan, 2, "c", "cy"), Heard::Applied);
  ann.take_all();
  const std::string b = "b";
  EXPECT_EQ(rooms.drop_remote(&b), 1u);
  EXPECT_EQ(ann.take_all(), (std::vector<RelayMessage>{PeerLeft{1}}));
  EXPECT_EQ(rooms.drop_remote(nullptr), 1u);
  EXPECT_EQ(ann.take_all(), (std::vector<RelayMessage>{PeerLeft{2}}));
  EXPECT_EQ(metrics.cluster_members_elsewhere.load(), 0);
  cluster.take();
  rooms.announce(nullptr);
  EXPECT_EQ(cluster.take(), (std::vector<std::string>{"joined 0 ann"}));
}

// ---- a member's join waits for the seat the cluster gives it

class FakeRegistry : public SeatRegistry {
 public:
  void claim(const RoomKey&, std::vector<std::uint16_t> candidates,
             std::function<void(Result<std::uint16_t>)>) override {
    claims.push_back(std::move(candidates));
  }
  void release(const RoomKey&, std::uint16_t peer) override { released.push_back(peer); }
  std::vector<std::vector<std::uint16_t>> claims;
  std::vector<std::uint16_t> released;
};

struct ClusterRelay {
  ClusterRelay() : hub({}, [this](std::string_view line) { log.emplace_back(line); }, nullptr) {
    hub.rooms.set_cluster(&cluster);
    hub.seats = &registry;
  }
  std::unique_ptr<MemberProtocol> connection(Member& member) {
    auto protocol = std::make_unique<MemberProtocol>(hub, member, hub.limits.admit("192.0.2.1").ticket,
                                                     MemberProtocol::Clock::time_point{});
    (void)protocol->accepted({});
    return protocol;
  }
  MemberProtocol::Next hello(MemberProtocol& protocol, const std::string& player) {
    const auto bytes = encode_frame(Hello{PROTOCOL_VERSION, "lan", player});
    return protocol.received({}, bytes, true, false);
  }
  std::vector<std::string> log;
  FakeCluster cluster;
  FakeRegistry registry;
  Hub hub;
};

TEST(MemberJoinInACluster, TheHelloClaimsASeatAndTheAnswerSeatsOrRefusesTheMember) {
  ClusterRelay relay;
  FakeMember ann, bob, cy;
  auto first = relay.connection(ann);
  const auto asked = relay.hello(*first, "ann");
  ASSERT_TRUE(asked.claim);
  EXPECT_EQ(asked.claim->candidates.size(), ROOM_SEATS);
  EXPECT_FALSE(asked.close);
  // Waiting for the store is no silence: the Hello limit no longer applies.
  EXPECT_FALSE(first->deadline_passed(MemberProtocol::Clock::time_point{} + std::chrono::seconds(11)).close);
  // A second Hello meanwhile is a protocol violation like any other.
  EXPECT_TRUE(relay.hello(*first, "ann").close);

  auto second = relay.connection(bob);
  ASSERT_TRUE(relay.hello(*second, "bob").claim);
  EXPECT_FALSE(second->claimed(Result<std::uint16_t>(3)).close);
  EXPECT_EQ(bob.take_all(), (std::vector<RelayMessage>{Welcome{3}}));
  EXPECT_EQ(relay.log.back(), "peer 3 'bob' joined room 'lan'");

  auto third = relay.connection(cy);
  ASSERT_TRUE(relay.hello(*third, "cy").claim);
  const auto refused = third->claimed(fail("room is full"));
  ASSERT_TRUE(refused.close);
  EXPECT_EQ(refused.close->error, "room is full");

  // A member told its seat is gone gets that Error and a Close, once.
  const auto evicted = second->evicted("seat taken");
  ASSERT_TRUE(evicted.close);
  EXPECT_EQ(evicted.close->error, "seat taken");
  EXPECT_EQ(relay.log.back(), "peer 3 'bob' in room 'lan' closed: seat taken");
  EXPECT_FALSE(second->evicted("seat taken").close);

  // A member gone before its seat came gives the seat back.
  FakeMember dee;
  auto fourth = relay.connection(dee);
  ASSERT_TRUE(relay.hello(*fourth, "dee").claim);
  fourth->ended(std::nullopt);
  EXPECT_FALSE(fourth->claimed(Result<std::uint16_t>(5)).close);
  EXPECT_EQ(relay.registry.released, (std::vector<std::uint16_t>{5}));
  EXPECT_TRUE(dee.take_all().empty());
}

}  // namespace
}  // namespace corvessa::relay_core
