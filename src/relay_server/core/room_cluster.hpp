// What the rooms of one relay node tell the rest of its cluster, and how
// the cluster hands out seats. The core only calls these interfaces; the
// NATS side (src/relay_server/cluster) implements them. Without --cluster
// nobody does, and the rooms are the one relay's alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace corvessa::relay_core {

// A room as the cluster names it: the first 16 bytes of a SHA-256 of its
// code, so that no code appears in what the nodes exchange.
using RoomKey = std::array<std::uint8_t, 16>;

struct RoomKeyHash {
  std::size_t operator()(const RoomKey& key) const {
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof(std::size_t); ++i) h = (h << 8) | key[i];
    return h;
  }
};

// Told by Rooms with the room's lock held, from any network thread or the
// cluster's own: an implementation publishes or queues, never blocks, and
// never calls back into Rooms. Everything about one room is told under that
// room's lock, so what the other nodes hear of it is in the order it
// happened here.
class RoomCluster {
 public:
  virtual ~RoomCluster() = default;
  // The key of the room with this code; called once when a room is made.
  virtual RoomKey key_of(std::string_view room) const = 0;
  // The room has its first member on this node, or has lost its last one:
  // start or stop following what the other nodes say of it.
  virtual void room_opened(const RoomKey& room) = 0;
  virtual void room_closed(const RoomKey& room) = 0;
  // A member of this node took seat `peer`, or gave it back (the cluster
  // then frees the seat in its store).
  virtual void member_joined(const RoomKey& room, std::uint16_t peer, std::string_view player) = 0;
  virtual void member_left(const RoomKey& room, std::uint16_t peer) = 0;
  // A datagram from a member of this node for members elsewhere: `frame` is
  // the Datagram as its receivers get it, `to` a seat or EVERY_PEER.
  virtual void datagram(const RoomKey& room, std::uint16_t from, std::uint16_t to,
                        std::span<const std::uint8_t> frame) = 0;
};

// Seats of a room across the cluster: each id is held by one member of one
// node at a time.
class SeatRegistry {
 public:
  virtual ~SeatRegistry() = default;
  // Takes the first of `candidates` no node holds, and calls `done` with
  // it, or with the Error text for the member: "room is full" when every
  // one is held, "the relay cannot reach its cluster" when the store does
  // not answer. Returns at once; `done` runs on a thread of the registry's
  // own, never the caller's, and must only hand the answer over.
  virtual void claim(const RoomKey& room, std::vector<std::uint16_t> candidates,
                     std::function<void(Result<std::uint16_t>)> done) = 0;
  // Gives back a seat claimed but never sat in. Returns at once.
  virtual void release(const RoomKey& room, std::uint16_t peer) = 0;
};

}  // namespace corvessa::relay_core
