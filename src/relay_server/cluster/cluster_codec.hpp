// What relay nodes tell each other through NATS: members joining and leaving
// a room, datagrams between them, a room's roll call, and each node's
// heartbeat. Binary, versioned, every length checked. Anything read from
// NATS comes from outside this process, so decoding trusts nothing: a
// message that is not exactly one of these, field by field, is an error
// value, never a guess. No I/O, no Boost, no NATS here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "relay_server/core/room_cluster.hpp"

namespace corvessa::relay_cluster {

// The version every message starts with; a node meeting another version
// drops it (counted as malformed) rather than misread it.
inline constexpr std::uint8_t CLUSTER_CODEC_VERSION = 1;

using relay_core::RoomKey;

// A member of `room` on node `origin` took seat `peer`.
struct MemberJoined {
  RoomKey room{};
  std::uint16_t peer = 0;
  std::string origin;
  std::string player;
  bool operator==(const MemberJoined&) const = default;
};

// ... and gave it back.
struct MemberLeft {
  RoomKey room{};
  std::uint16_t peer = 0;
  std::string origin;
  bool operator==(const MemberLeft&) const = default;
};

// A datagram from seat `from` to seat `to`, or to everybody (EVERY_PEER).
// `frame` is the relay's own Datagram frame as the members receive it (its
// peer field already says `from`), so a receiving node queues the bytes as
// they came and encodes nothing per datagram.
struct ClusterDatagram {
  RoomKey room{};
  std::uint16_t from = 0;
  std::uint16_t to = 0;
  std::vector<std::uint8_t> frame;
  bool operator==(const ClusterDatagram&) const = default;
};

// Node `origin` has just started following `room`: every node with
// members there announces them again.
struct RollCall {
  RoomKey room{};
  std::string origin;
  bool operator==(const RollCall&) const = default;
};

// Node `origin`, started as `incarnation`, is alive. Another incarnation
// under the same name is a restarted node: the members of the old one are gone.
struct Heartbeat {
  std::string origin;
  std::uint64_t incarnation = 0;
  bool operator==(const Heartbeat&) const = default;
};

using ClusterMessage = std::variant<MemberJoined, MemberLeft, ClusterDatagram, RollCall, Heartbeat>;

enum class ClusterDecodeError {
  Truncated,      // shorter than its fields say
  TrailingBytes,  // longer than its fields say
  BadVersion,
  UnknownKind,
  BadPeer,        // a seat outside 0..252 (or a destination that is neither a seat nor everybody)
  BadOrigin,      // not a node name
  BadPlayer,      // a player name over 64 bytes
  BadFrame,       // a datagram whose frame is no whole relay Datagram from `from`
};

std::string_view to_string(ClusterDecodeError error);

// Encodes one message. Fields are taken as they are: the caller holds a
// valid seat, node name and player, as everything this relay makes does.
std::vector<std::uint8_t> encode_cluster_message(const ClusterMessage& message);

// The encoding of a ClusterDatagram, written straight from the payload
// without copying it into a message first: this is the per-datagram path.
std::vector<std::uint8_t> encode_cluster_datagram(const RoomKey& room, std::uint16_t from, std::uint16_t to,
                                                  std::span<const std::uint8_t> frame);

struct ClusterDecodeResult {
  std::optional<ClusterMessage> message;
  std::optional<ClusterDecodeError> error;
};

// Decodes exactly one message, or says what is wrong with it. Never throws
// and never reads past `bytes`.
ClusterDecodeResult decode_cluster_message(std::span<const std::uint8_t> bytes);

// "0123...ef": the room key as it appears in subjects and seat keys.
std::string room_key_hex(const RoomKey& key);

}  // namespace corvessa::relay_cluster
