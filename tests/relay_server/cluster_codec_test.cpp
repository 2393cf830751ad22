/*
 * Pins the wire form of the messages relays exchange in a cluster, in both directions. One table
 * of messages paired with their exact bytes feeds the round-trip test and the truncation test, and
 * a second table of malformed inputs checks which error the decoder reports. Decoding gives a
 * message or an error, so the tests look at which is set before reading it. The small helpers
 * above the tables build the shared room key and join byte runs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay_frame/relay_frame.hpp"
#include "relay_server/cluster/cluster_codec.hpp"

namespace corvessa::relay_cluster {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Counts up from 0xa0 so that no two bytes are equal: a key copied shifted, reversed or short
// cannot compare equal.
RoomKey key() {
  RoomKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xa0 + i);
  return k;
}

Bytes key_bytes() {
  const RoomKey k = key();
  return Bytes(k.begin(), k.end());
}

// Each braced part is a list of byte values, not a size: {65} is the single byte 65, and {0} a
// single zero byte.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The relay's Datagram frame from peer 3, ports 2302 -> 2303, payload "hi".
Bytes relay_datagram() { return encode_frame(Datagram{3, 2302, 2303, {'h', 'i'}}); }

// The bytes are spelled out by hand, so an encoder and decoder that share the same mistake still
// fail.
struct Golden {
  const char* name;
  ClusterMessage message;
  Bytes bytes;
};

// Numbers go high byte first, and names carry a one-byte length: peer 7 is {0, 7}, "n" is {1,
// 'n'}. A datagram's frame has no length before it and runs to the end of the message. Peer 252 is
// accepted here, while 253 is refused below.
std::vector<Golden> goldens() {
  return {
      {"member joined", MemberJoined{key(), 7, "fra-1", "alice"},
       cat({{1, 1},  // version, kind
            key_bytes(),
            {0, 7},                           // peer
            {5, 'f', 'r', 'a', '-', '1'},     // origin
            {5, 'a', 'l', 'i', 'c', 'e'}})},  // player
      {"member joined, empty player", MemberJoined{key(), 252, "n", ""},
       cat({{1, 1}, key_bytes(), {0, 252}, {1, 'n'}, {0}})},
      {"member left", MemberLeft{key(), 7, "fra-1"},
       cat({{1, 2}, key_bytes(), {0, 7}, {5, 'f', 'r', 'a', '-', '1'}})},
      {"broadcast datagram", ClusterDatagram{key(), 3, EVERY_PEER, relay_datagram()},
       cat({{1, 3}, key_bytes(), {0, 3}, {0xff, 0xff}, relay_datagram()})},
      {"unicast datagram", ClusterDatagram{key(), 3, 0, relay_datagram()},
       cat({{1, 3}, key_bytes(), {0, 3}, {0, 0}, relay_datagram()})},
      {"roll call", RollCall{key(), "syd_2"}, cat({{1, 4}, key_bytes(), {5, 's', 'y', 'd', '_', '2'}})},
      {"heartbeat", Heartbeat{"a", 0x0102030405060708},
       cat({{1, 5}, {1, 'a'}, {1, 2, 3, 4, 5, 6, 7, 8}})},
  };
}

TEST(ClusterCodec, GoldenMessagesEncodeAndDecodeBothWays) {
  for (const auto& golden : goldens()) {
    EXPECT_EQ(encode_cluster_message(golden.message), golden.bytes) << golden.name;
    const auto decoded = decode_cluster_message(golden.bytes);
    // Stops the test before the next line would dereference a missing message; the error is read
    // only when this fails.
    ASSERT_TRUE(decoded.message) << golden.name << ": " << to_string(*decoded.error);
    EXPECT_TRUE(*decoded.message == golden.message) << golden.name;
  }
}

TEST(ClusterCodec, EveryCutOfAGoldenMessageIsRefused) {
  for (const auto& golden : goldens()) {
    // Stops one byte short of the whole: the 24-byte roll call is tried at 0 to 23 bytes.
    for (std::size_t size = 0; size < golden.bytes.size(); ++size) {
      const auto decoded = decode_cluster_message(std::span(golden.bytes).first(size));
      EXPECT_FALSE(decoded.message) << golden.name << " cut to " << size;
    }
  }
}

TEST(ClusterCodec, BrokenMessagesSayWhatIsWrong) {
  // All 65 announced bytes follow, so the refusal comes from the length limit and not from
  // truncation.
  Bytes long_player = cat({{1, 1}, key_bytes(), {0, 1}, {1, 'a'}, {65}});
  long_player.insert(long_player.end(), 65, 'x');
  Bytes relabelled = relay_datagram();
  relabelled[2] = 4;  // the frame says peer 4, the message says 3
  struct Case {
    const char* name;
    Bytes bytes;
    ClusterDecodeError error;
  };
  // The two-byte inputs show that version and kind are judged before the missing rest is noticed.
  // Seat 300 is {1, 44}, as 256 + 44.
  const std::vector<Case> cases = {
      {"empty", {}, ClusterDecodeError::Truncated},
      {"version 2", {2, 1}, ClusterDecodeError::BadVersion},
      {"kind 0", {1, 0}, ClusterDecodeError::UnknownKind},
      {"kind 6", {1, 6}, ClusterDecodeError::UnknownKind},
      {"seat 253", cat({{1, 2}, key_bytes(), {0, 253}, {1, 'a'}}), ClusterDecodeError::BadPeer},
      {"origin with a dot", cat({{1, 2}, key_bytes(), {0, 1}, {3, 'a', '.', 'b'}}), ClusterDecodeError::BadOrigin},
      {"empty origin", cat({{1, 4}, key_bytes(), {0}}), ClusterDecodeError::BadOrigin},
      {"byte after a leave", cat({{1, 2}, key_bytes(), {0, 1}, {1, 'a'}, {0}}), ClusterDecodeError::TrailingBytes},
      {"player of 65 bytes", long_player, ClusterDecodeError::BadPlayer},
      {"datagram to itself", cat({{1, 3}, key_bytes(), {0, 3}, {0, 3}, relay_datagram()}),
       ClusterDecodeError::BadPeer},
      {"datagram to seat 300", cat({{1, 3}, key_bytes(), {0, 3}, {1, 44}, relay_datagram()}),
       ClusterDecodeError::BadPeer},
      {"datagram without a frame", cat({{1, 3}, key_bytes(), {0, 3}, {0, 0}}), ClusterDecodeError::BadFrame},
      {"datagram whose frame names another sender", cat({{1, 3}, key_bytes(), {0, 3}, {0, 0}, relabelled}),
       ClusterDecodeError::BadFrame},
      {"datagram with a Hello inside", cat({{1, 3}, key_bytes(), {0, 3}, {0, 0}, encode_frame(Hello{1, "r", "p"})}),
       ClusterDecodeError::BadFrame},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_cluster_message(c.bytes);
    ASSERT_FALSE(decoded.message) << c.name;
    // Compared as text so that a mismatch prints readable errors.
    EXPECT_EQ(to_string(*decoded.error), to_string(c.error)) << c.name;
  }
}

TEST(ClusterCodec, RoomKeysAreLowercaseHex) {
  EXPECT_EQ(room_key_hex(key()), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
}

}  // namespace
}  // namespace corvessa::relay_cluster
