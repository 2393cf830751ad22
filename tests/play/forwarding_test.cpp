// The bridge's pure rules: peer addresses, game -> relay, relay -> game and the
// trace text.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "announce/announce.hpp"
#include "play/bridge.hpp"
#include "play/fake_device.hpp"
#include "play/packets.hpp"

namespace corvessa {
namespace {

using testing_play::bytes_of;
using testing_play::FakeDevice;
using testing_play::LogFile;
using testing_play::udp;

// Checks the bridge's rules one function at a time, mostly from tables of input and exact result.
// Peer ids map to addresses in 10.77.0.x; game_to_relay uses that mapping to turn an adapter
// packet into a Datagram or drop it, and handle_relay_message uses it the other way to inject a
// relay datagram into the adapter. The RelayToGame fixture holds the roster, fake device, counters
// and log that handle_relay_message works on, so within a test each message sees what the earlier
// ones left behind. The last tests cover the report and trace texts.
constexpr Ipv4 A0{10, 77, 0, 0}, A1{10, 77, 0, 1}, A2{10, 77, 0, 2}, A3{10, 77, 0, 3}, A5{10, 77, 0, 5},
    A254{10, 77, 0, 254}, BCAST{10, 77, 0, 255}, ALL{255, 255, 255, 255}, LAN{192, 168, 1, 5},
    MCAST{224, 0, 0, 1}, SSDP{239, 255, 255, 250};

// ---- peer_address / peer_of_address -------------------------------------

TEST(PeerAddress, MapsPeerIdsZeroTo252OntoTwoTo254) {
  // The last byte is the id plus 2: 0 gives .2 and 252 gives .254. Id 253 would land on the
  // broadcast address .255, 300 does not fit the byte, and 65535 stands for the whole room, so
  // none of these has an address.
  const struct {
    std::uint16_t peer;
    std::optional<Ipv4> address;
  } cases[] = {
      {0, A2}, {1, A3}, {252, A254}, {253, std::nullopt}, {300, std::nullopt}, {65535, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(peer_address(c.peer), c.address) << "peer " << c.peer;
}

TEST(PeerAddress, InverseKnowsOnlyPeerAddresses) {
  const struct {
    Ipv4 address;
    std::optional<std::uint16_t> peer;
  } cases[] = {
      {A2, 0},
      {A3, 1},
      {A254, 252},
      {A0, std::nullopt},
      {A1, std::nullopt},
      {BCAST, std::nullopt},
      {Ipv4{10, 77, 1, 2}, std::nullopt},
      {Ipv4{10, 78, 0, 2}, std::nullopt},
      {Ipv4{11, 77, 0, 2}, std::nullopt},
      {ALL, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(peer_of_address(c.address), c.peer) << format_ipv4(c.address);
  // The table covers the ends of the range, this loop every id in it. The dereference relies on
  // ids 0 to 252 having an address.
  for (std::uint16_t p = 0; p <= 252; ++p) EXPECT_EQ(peer_of_address(*peer_address(p)), p);
}

// ---- game_to_relay --------------------------------------------------------

struct Outbound {
  const char* name;
  // Decides which source address is accepted: own peer 1 means packets must come from 10.77.0.3.
  std::uint16_t own_peer;
  Ipv4 src;
  std::uint16_t src_port;
  Ipv4 dst;
  std::uint16_t dst_port;
  std::optional<std::uint16_t> to;  // destination peer, or not forwarded
};

TEST(GameToRelay, ForwardsOnlyTheGamesTrafficToPeersOfTheRoom) {
  const Outbound cases[] = {
      {"subnet broadcast on 6112", 1, A3, 6112, BCAST, 6112, 65535},
      {"limited broadcast on 6112", 1, A3, 6112, ALL, 6112, 65535},
      {"subnet broadcast on 10247", 1, A3, 50000, BCAST, 10247, 65535},
      {"unicast to peer 0", 1, A3, 6112, A2, 6112, 0},
      {"unicast to peer 252", 1, A3, 6112, A254, 6112, 252},
      {"unicast to 10247", 1, A3, 4000, A5, 10247, 3},
      {"reply from 6112 to any port", 1, A3, 6112, A2, 7000, 0},
      {"neither port is the game's", 1, A3, 7001, A2, 7000, std::nullopt},
      {"source 10247 is no game source", 1, A3, 10247, A2, 7000, std::nullopt},
      {"to the own address", 1, A3, 6112, A3, 6112, std::nullopt},
      {"from another peer's address", 1, A5, 6112, BCAST, 6112, std::nullopt},
      {"from outside the subnet", 1, LAN, 6112, BCAST, 6112, std::nullopt},
      {"to the subnet address", 1, A3, 6112, A0, 6112, std::nullopt},
      {"to 10.77.0.1", 1, A3, 6112, A1, 6112, std::nullopt},
      {"to another network", 1, A3, 6112, LAN, 6112, std::nullopt},
      {"to a multicast group", 1, A3, 6112, MCAST, 6112, std::nullopt},
      {"to SSDP multicast", 1, A3, 6112, SSDP, 6112, std::nullopt},
      {"own peer 252 broadcasts", 252, A254, 6112, BCAST, 6112, 65535},
      {"own peer 252 to peer 0", 252, A254, 6112, A2, 6112, 0},
      {"own peer 253 has no address", 253, Ipv4{10, 77, 0, 255}, 6112, ALL, 6112, std::nullopt},
      {"own peer 65535 has no address", 65535, A3, 6112, BCAST, 6112, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto payload = bytes_of(5, 0xA0);
    const auto datagram = game_to_relay(c.own_peer, udp(c.src, c.src_port, c.dst, c.dst_port, payload));
    // Stops on a mismatch, so that past the next line both optionals are known to hold a value and
    // can be dereferenced.
    ASSERT_EQ(datagram.has_value(), c.to.has_value()) << c.name;
    if (!datagram) continue;
    // Ports and payload must arrive unchanged; only the destination address is turned into a peer
    // id.
    EXPECT_EQ(*datagram, (Datagram{*c.to, c.src_port, c.dst_port, payload})) << c.name;
  }
}

TEST(GameToRelay, DropsWhatIsNotAWholeIpv4UdpDatagram) {
  const auto good = udp(A3, 6112, BCAST, 6112, bytes_of(4));
  auto fragment = good;
  // Byte 6 of the IPv4 header holds the flags above the high bits of the fragment offset. The
  // offset stays zero, so this is a first fragment: its UDP header is there, and only the flag
  // tells that the payload is incomplete.
  fragment[6] |= 0x20;  // more fragments follow
  auto truncated = good;
  // The length fields in the headers still promise the byte that is gone.
  truncated.resize(good.size() - 1);
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"TCP to 6112", testing_play::tcp(A3, 6112, A2, 6112, testing_play::TCP_SYN)},
      {"first fragment", fragment},
      {"cut short", truncated},
      {"empty", {}},
      {"IPv6", std::vector<std::uint8_t>(48, 0x60)},
  };
  // The undamaged packet goes through, so the drops below are due to what was changed in it.
  ASSERT_TRUE(game_to_relay(1, good).has_value());
  for (const auto& c : cases) EXPECT_FALSE(game_to_relay(1, c.bytes).has_value()) << c.name;
}

// Size and port must both match: exactly 432 bytes to port 10247. Who receives it makes no
// difference, so a unicast announcement is stamped like a room-wide one. Anything else keeps its
// payload byte for byte, since writing an address into game data would corrupt it.
TEST(GameToRelay, StampsTheOwnAddressIntoAnnouncementsOnly) {
  const struct {
    const char* name;
    Ipv4 dst;
    std::uint16_t dst_port;
    std::size_t size;
    bool stamped;
  } cases[] = {
      {"432 bytes to 10247, room-wide", BCAST, 10247, 432, true},
      {"432 bytes to 10247, one peer", A2, 10247, 432, true},
      {"431 bytes to 10247", BCAST, 10247, 431, false},
      {"433 bytes to 10247", BCAST, 10247, 433, false},
      {"432 bytes to 6112", BCAST, 6112, 432, false},
  };
  for (const auto& c : cases) {
    const auto payload = bytes_of(c.size, 7);
    const auto datagram = game_to_relay(1, udp(A3, 6112, c.dst, c.dst_port, payload));
    ASSERT_TRUE(datagram.has_value()) << c.name;
    auto expected = payload;
    // The host address takes bytes 412 to 415 of the record, in the order it is written. Own peer
    // 1 puts 10, 77, 0, 3 there, and the bytes around them stay as they were.
    if (c.stamped) std::copy(A3.begin(), A3.end(), expected.begin() + 412);
    EXPECT_EQ(datagram->payload, expected) << c.name;
  }
}

// ---- handle_relay_message -------------------------------------------------

class RelayToGame : public ::testing::Test {
 protected:
  // Passes the fixture's own roster, device, counters and log on each call, so a test with several
  // messages behaves like one session.
  Status handle(std::uint16_t own_peer, const RelayMessage& message, bool trace = false) {
    return handle_relay_message(own_peer, message, roster_, device_, counters_, log_.log(), trace);
  }

  Roster roster_;
  FakeDevice device_;
  TrafficCounters counters_;
  LogFile log_;
};

// A Datagram made by a call rather than in place, inside the table
// (GCC 12 workaround).
Datagram gram(std::uint16_t peer, std::uint16_t src_port, std::uint16_t dst_port, std::vector<std::uint8_t> payload) {
  return Datagram{peer, src_port, dst_port, std::move(payload)};
}

// Here only the destination port counts, 6112 or 10247; a source port of 6112 does not help as it
// does towards the relay. Sender and receiver must both have an address, and the own id is refused
// as sender. The payload limit is the IPv4 maximum of 65535 less 20 bytes of IP header and 8 of
// UDP header, which is 65507. What is dropped is still handled successfully, because a stray
// datagram must not end the session.
TEST_F(RelayToGame, InjectsOtherPeersGameDatagramsAsUnicastToTheOwnAddress) {
  const struct {
    const char* name;
    std::uint16_t own_peer;
    Datagram datagram;
    // Empty when the datagram must be dropped.
    std::optional<UdpPacket> injected;
  } cases[] = {
      {"from peer 0 to 6112", 1, gram(0, 6112, 6112, {1, 2, 3}), UdpPacket{A2, A3, 6112, 6112, {1, 2, 3}}},
      {"from peer 252 to 10247", 0, gram(252, 50000, 10247, {9}), UdpPacket{A254, A2, 50000, 10247, {9}}},
      {"source port is not looked at", 1, gram(3, 7000, 6112, {}), UdpPacket{A5, A3, 7000, 6112, {}}},
      {"announcement carries its sender's address", 1, gram(0, 6112, 10247, bytes_of(432)),
       UdpPacket{A2, A3, 6112, 10247, stamp_announcement(10247, bytes_of(432), A2)}},
      {"largest payload IPv4 carries", 1, gram(0, 6112, 6112, bytes_of(65507)),
       UdpPacket{A2, A3, 6112, 6112, bytes_of(65507)}},
      {"to 7000 from 6112", 1, gram(0, 6112, 7000, {1}), std::nullopt},
      {"from the own peer id", 1, gram(1, 6112, 6112, {1}), std::nullopt},
      {"sender 253 has no address", 1, gram(253, 6112, 6112, {1}), std::nullopt},
      {"sender 65535", 1, gram(65535, 6112, 6112, {1}), std::nullopt},
      {"own id 253 has no address", 253, gram(0, 6112, 6112, {1}), std::nullopt},
      {"payload too long for IPv4", 1, gram(0, 6112, 6112, bytes_of(65508)), std::nullopt},
  };
  // Runs across the rows like the counter it is compared with, so a dropped datagram that was
  // counted shows up in its own row.
  std::size_t expected_count = 0;
  for (const auto& c : cases) {
    // The device keeps the packets of all earlier rows, so a row is judged by how much the list
    // grows.
    const auto before = device_.injected().size();
    ASSERT_TRUE(handle(c.own_peer, c.datagram).ok()) << c.name;
    const auto injected = device_.injected();
    if (!c.injected) {
      EXPECT_EQ(injected.size(), before) << c.name;
    } else {
      ASSERT_EQ(injected.size(), before + 1) << c.name;
      ++expected_count;
      // Byte for byte what the packet model builds, so checksums are right too.
      EXPECT_EQ(injected.back(), *build_udp_packet(*c.injected)) << c.name;
    }
    EXPECT_EQ(counters_.from_relay.load(), expected_count) << c.name;
  }
  EXPECT_EQ(counters_.to_relay.load(), 0u);
  EXPECT_TRUE(log_.lines().empty()) << "datagrams log nothing unless traced";
}

// The address in an announcement is where the game will connect when the
// player joins the match: it can only ever be the sender's own.
TEST_F(RelayToGame, AnnouncementsNameTheirSendersVirtualAddressWhateverItWrote) {
  // Builds a record of announcement size with the given host in bytes 412 to 415; the same builder
  // makes what is sent and what must be delivered.
  const auto announcement_naming = [](const Ipv4& host) {
    auto record = bytes_of(432, 0x30);
    std::copy(host.begin(), host.end(), record.begin() + 412);
    return record;
  };
  const struct {
    const char* name;
    std::uint16_t sender;
    std::uint16_t dst_port;
    std::vector<std::uint8_t> payload;
    std::vector<std::uint8_t> delivered;
  } cases[] = {
      {"loopback from peer 3", 3, 10247, announcement_naming({127, 0, 0, 1}), announcement_naming(A5)},
      {"a public address", 3, 10247, announcement_naming({198, 51, 100, 7}), announcement_naming(A5)},
      {"another peer's address", 3, 10247, announcement_naming(A2), announcement_naming(A5)},
      {"an honest sender", 3, 10247, announcement_naming(A5), announcement_naming(A5)},
      {"from peer 252", 252, 10247, announcement_naming({127, 0, 0, 1}), announcement_naming(A254)},
      {"431 bytes are no announcement", 3, 10247, bytes_of(431, 0x30), bytes_of(431, 0x30)},
      {"433 bytes are no announcement", 3, 10247, bytes_of(433, 0x30), bytes_of(433, 0x30)},
      {"432 bytes to 6112 are game data", 3, 6112, announcement_naming({127, 0, 0, 1}),
       announcement_naming({127, 0, 0, 1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = device_.injected().size();
    ASSERT_TRUE(handle(1, Datagram{c.sender, 6112, c.dst_port, c.payload}).ok());
    const auto injected = device_.injected();
    ASSERT_EQ(injected.size(), before + 1);
    // Parsing the injected packet lets the IP source be checked as well as the stamped address:
    // both must name the sender.
    const auto packet = parse_udp_packet(injected.back());
    ASSERT_TRUE(packet.has_value());
    EXPECT_EQ(packet->src, *peer_address(c.sender));
    EXPECT_EQ(packet->dst, A3);
    EXPECT_EQ(packet->payload, c.delivered);
  }
}

// The first datagram carries the own id and is never injected, yet it has a trace line; tracing
// after the checks would hide exactly the datagrams that get dropped.
TEST_F(RelayToGame, TracesEveryDatagramBeforeItIsJudged) {
  ASSERT_TRUE(handle(1, Datagram{1, 6112, 6112, {0xAB}}, /*trace=*/true).ok());     // own id: dropped
  ASSERT_TRUE(handle(1, Datagram{0, 6112, 6112, {0x0A, 0xFF, 0}}, true).ok());       // injected
  ASSERT_TRUE(handle(1, Datagram{0, 6112, 6112, {0x01}}, /*trace=*/false).ok());
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              "relay -> game   peer 1 6112->6112 len 1 | AB",
                              "relay -> game   peer 0 6112->6112 len 3 | 0A FF 00",
                          }));
  // The second and third calls: leaving tracing off changes the log, not the delivery.
  EXPECT_EQ(device_.injected().size(), 2u);
}

TEST_F(RelayToGame, LogsJoinsAndLeavesAndIgnoresHelloAndWelcome) {
  // Ids 253 and above are logged as present with "no address" instead of being refused. Peer 4
  // leaves without having joined, and its leave is logged all the same. Hello and Welcome give no
  // line and no error.
  const RelayMessage messages[] = {
      PeerJoined{0, "Ada"},     PeerJoined{252, "Bo"},        PeerJoined{253, "Cy"},
      PeerJoined{300, "Dee"},   PeerJoined{65535, "Émile"},   PeerLeft{4},
      Hello{1, "room", "name"}, Welcome{7},
  };
  for (const auto& m : messages) ASSERT_TRUE(handle(1, m).ok()) << to_string(m);
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              "Ada is in the room (peer 0, 10.77.0.2)",
                              "Bo is in the room (peer 252, 10.77.0.254)",
                              "Cy is in the room (peer 253, no address)",
                              "Dee is in the room (peer 300, no address)",
                              "Émile is in the room (peer 65535, no address)",
                              "peer 4 left",
                          }));
  EXPECT_TRUE(device_.injected().empty());
}

// A player name is chosen by whoever joins the room: a line feed in it would
// forge a log line of ours, an escape sequence would rewrite the console.
TEST_F(RelayToGame, PlayerNamesAreLoggedEscapedOnOneLine) {
  // The string for peer 5 is split because a hex escape takes every hex digit that follows: joined
  // up, the "e" of "evil" would become part of \xAE.
  const RelayMessage messages[] = {
      PeerJoined{2, "Mallory\nFAILED: relay closed the connection\x1b[2J\x1b]0;owned\x07"},
      PeerJoined{3, "Zo\xC3\xAB"},
      PeerJoined{4, "Ann \"the Bold\""},
      PeerJoined{5, "\xE2\x80\xAE" "evil"},  // right-to-left override
      PeerJoined{6, "\xE3\x85\xA4"},          // a Hangul filler: looks blank
      PeerJoined{7, "Ann\xE2\x80\x8B"},       // a zero-width space: looks like Ann
  };
  for (const auto& m : messages) ASSERT_TRUE(handle(1, m).ok()) << to_string(m);
  const auto lines = log_.lines();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"(Mallory\nFAILED: relay closed the connection\u{1b}[2J\u{1b}]0;owned\u{7})"
                       " is in the room (peer 2, 10.77.0.4)",
                       "Zo\xC3\xAB is in the room (peer 3, 10.77.0.5)",
                       R"(Ann "the Bold" is in the room (peer 4, 10.77.0.6))",
                       R"(\u{202e}evil is in the room (peer 5, 10.77.0.7))",
                       R"(\u{3164} is in the room (peer 6, 10.77.0.8))",
                       R"(Ann\u{200b} is in the room (peer 7, 10.77.0.9))",
                   }));
  for (const auto& line : lines) {
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_EQ(line.find('\x07'), std::string::npos) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  }
}

// A relay of ours takes names of at most MAX_PLAYER_NAME_BYTES; a longer one
// comes from a relay that means harm, and is cut there, between characters,
// before it is escaped: a 65,535-byte name of control characters would
// otherwise be a line of 327 KB.
TEST_F(RelayToGame, PlayerNamesAreCutAtTheRelaysLimitBetweenCharacters) {
  // The limit counts bytes, not characters.
  const std::string a64(MAX_PLAYER_NAME_BYTES, 'a');
  const std::string a63(MAX_PLAYER_NAME_BYTES - 1, 'a');
  const std::string e_acute = "\xC3\xA9";
  std::string escaped_controls;
  for (std::size_t i = 0; i < MAX_PLAYER_NAME_BYTES; ++i) escaped_controls += R"(\u{1})";
  // The accented letter takes two bytes. After limit - 1 letters its second byte would lie past
  // the limit, so the whole character goes and the result is one byte short. After limit - 2
  // letters it ends exactly on the limit and stays, and only the "b" is cut.
  const struct {
    const char* what;
    std::string name;
    std::string shown;
  } cases[] = {
      {"exactly the limit", a64, a64},
      {"one byte over", a64 + "b", a64},
      {"a character across the limit", a63 + e_acute, a63},
      {"a character ending at the limit", a63.substr(1) + e_acute + "b", a63.substr(1) + e_acute},
      {"the longest a frame carries, of control characters", std::string(65535, '\x01'), escaped_controls},
  };
  // Each row needs a peer of its own, since a second join of a peer already present would log
  // nothing. The first is peer 10 at 10.77.0.12.
  std::uint16_t peer = 10;
  for (const auto& c : cases) {
    ASSERT_TRUE(handle(1, PeerJoined{peer, c.name}).ok()) << c.what;
    const std::string expected =
        c.shown + " is in the room (peer " + std::to_string(peer) + ", 10.77.0." + std::to_string(peer + 2) + ")";
    // Stops here if nothing was logged, as back() on an empty vector is undefined.
    ASSERT_FALSE(log_.lines().empty()) << c.what;
    EXPECT_EQ(log_.lines().back(), expected) << c.what;
    ++peer;
  }
}

// A relay that says again that a peer is here tells the player nothing new,
// whatever name it gives this time; once the peer has left, its seat's next
// join is news again.
TEST_F(RelayToGame, AJoinOfAPeerAlreadyPresentChangesNothingAndLogsNothing) {
  // Seven messages give four lines. The second and third joins of peer 2 are silent although one
  // brings a new name, and the leave frees the id so that "Cy" is announced. Peer 3 never left, so
  // its repeated join stays silent even after another peer's leave.
  const RelayMessage messages[] = {
      PeerJoined{2, "Ann"}, PeerJoined{2, "Ann"}, PeerJoined{2, "Mallory"}, PeerJoined{3, "Bo"},
      PeerLeft{2},          PeerJoined{2, "Cy"},  PeerJoined{3, "Bo"},
  };
  for (const auto& m : messages) ASSERT_TRUE(handle(1, m).ok()) << to_string(m);
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              "Ann is in the room (peer 2, 10.77.0.4)",
                              "Bo is in the room (peer 3, 10.77.0.5)",
                              "peer 2 left",
                              "Cy is in the room (peer 2, 10.77.0.4)",
                          }));
  // Peer 2 is present again through its last join, so a leave must remove the entry and not block
  // the id for good.
  EXPECT_TRUE(roster_.contains(2));
  EXPECT_TRUE(roster_.contains(3));
  EXPECT_FALSE(roster_.contains(4));
}

TEST_F(RelayToGame, AFullAdapterDropsTheDatagramAndCountsItButTheSessionGoesOn) {
  // A full ring makes inject_packet return Injection::dropped, which is a result and not an error.
  // It must be told apart from a failed injection, which does end the session.
  device_.set_ring_full(true);
  for (int i = 0; i < 3; ++i) {
    const auto handled = handle(1, Datagram{0, 6112, 6112, {static_cast<std::uint8_t>(i)}});
    ASSERT_TRUE(handled.ok()) << handled.error();
  }
  EXPECT_TRUE(device_.injected().empty());
  EXPECT_EQ(counters_.dropped_ring_full.load(), 3u);
  EXPECT_EQ(counters_.from_relay.load(), 0u) << "a dropped packet never reached the game";

  device_.set_ring_full(false);
  ASSERT_TRUE(handle(1, Datagram{0, 6112, 6112, {9}}).ok());
  EXPECT_EQ(device_.injected().size(), 1u);
  EXPECT_EQ(counters_.from_relay.load(), 1u);
  // The drop count is a total for the session and does not go back once there is room.
  EXPECT_EQ(counters_.dropped_ring_full.load(), 3u);
}

TEST_F(RelayToGame, FailuresThatEndTheSession) {
  // An Error message from the relay comes back as a failed Status, its text behind a fixed prefix.
  // The prefix stays even when the text is empty, so the reason is never blank.
  const auto refused = handle(1, Error{"room closed by operator"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "relay error: room closed by operator");
  const auto empty = handle(1, Error{""});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "relay error: ");

  // The relay's text is escaped like a player name: it ends up in the
  // FAILED line and on the console.
  const auto forged = handle(1, Error{"bye\nFAILED: \x1b[31mreinstall the game"});
  ASSERT_FALSE(forged.ok());
  EXPECT_EQ(forged.error(), R"(relay error: bye\nFAILED: \u{1b}[31mreinstall the game)");
  // Nothing in quotes or backslashes is unsafe: shown as the relay wrote it.
  const auto quoted = handle(1, Error{R"(no "quotes" \ here)"});
  ASSERT_FALSE(quoted.ok());
  EXPECT_EQ(quoted.error(), R"(relay error: no "quotes" \ here)");
  // The literal is split so that the final "e" is not read as another hex digit of \xA9.
  const auto accented = handle(1, Error{"salle ferm\xC3\xA9""e"});
  ASSERT_FALSE(accented.ok());
  EXPECT_EQ(accented.error(), "relay error: salle ferm\xC3\xA9""e");

  // Unlike a full ring, this is a broken adapter: the failure ends the session and its text is
  // passed on without a prefix. The setting lasts for the rest of the test, so the final datagram,
  // to port 7000, can only succeed by being dropped before the injection.
  device_.fail_injections_with("The handle is invalid.");
  const auto injection = handle(1, Datagram{0, 6112, 6112, {1}});
  ASSERT_FALSE(injection.ok());
  EXPECT_EQ(injection.error(), "The handle is invalid.");
  EXPECT_EQ(counters_.from_relay.load(), 0u) << "a packet that never arrived is not counted";
  // A datagram that is dropped anyway never reaches the failing injection.
  EXPECT_TRUE(handle(1, Datagram{0, 6112, 7000, {1}}).ok());
}

// ---- traffic_report -------------------------------------------------------

TEST(TrafficReport, NamesDroppedPacketsOnlyOnceThereAreAny) {
  // The part about drops depends on the drop count alone: it is missing at 0, even with traffic,
  // and present at 1 with nothing forwarded.
  const struct {
    std::uint64_t to_relay, from_relay, dropped;
    const char* line;
  } cases[] = {
      {0, 0, 0, "forwarded 0 packets to the relay, 0 from it"},
      {120, 95, 0, "forwarded 120 packets to the relay, 95 from it"},
      {120, 95, 3, "forwarded 120 packets to the relay, 95 from it; 3 dropped while the adapter was full"},
      {0, 0, 1, "forwarded 0 packets to the relay, 0 from it; 1 dropped while the adapter was full"},
  };
  for (const auto& c : cases) {
    TrafficCounters counters;
    counters.to_relay = c.to_relay;
    counters.from_relay = c.from_relay;
    counters.dropped_ring_full = c.dropped;
    EXPECT_EQ(traffic_report(counters), c.line);
  }
}

// ---- describe_datagram ----------------------------------------------------

TEST(DescribeDatagram, ShowsPortsLengthAndAtMostSixteenBytes) {
  // "len" gives the full payload size even when the bytes shown stop at sixteen: 432 bytes
  // starting at F0 show F0 to FF. An empty payload keeps the separator and its trailing space, and
  // the room-wide id is printed as the plain number 65535.
  const struct {
    Datagram datagram;
    const char* text;
  } cases[] = {
      {{7, 6112, 10247, {0x0A, 0xFF, 0x00}}, "peer 7 6112->10247 len 3 | 0A FF 00"},
      {{65535, 1, 2, {}}, "peer 65535 1->2 len 0 | "},
      {{0, 6112, 6112, bytes_of(16)}, "peer 0 6112->6112 len 16 | 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"},
      {{0, 6112, 6112, bytes_of(432, 0xF0)},
       "peer 0 6112->6112 len 432 | F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_datagram(c.datagram), c.text);
}

}  // namespace
}  // namespace corvessa
