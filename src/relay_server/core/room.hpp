// One room's seats, shared by rooms.cpp and rooms_cluster.cpp; nobody else
// looks inside a room.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "relay_server/core/client_address.hpp"
#include "relay_server/core/room_cluster.hpp"
#include "relay_server/core/rooms.hpp"

namespace corvessa::relay_core {

class Room {
 public:
  struct Seat {
    std::uint16_t peer;
    std::string player;
    std::string client;
    // A member of this node, valid until it leaves (join's contract); null
    // for a member of another node, which is reached through the cluster.
    Member* member;
    std::vector<WiderNetwork> wider;  // the client's /56 and /48, for IPv6
    std::string origin;               // the other node's name, for a member elsewhere
  };

  std::mutex lock;
  std::vector<Seat> seats;  // ordered by peer id
  // seats.size(), for the senders' budgets to read without the lock.
  std::atomic<std::size_t> seated{0};
  // Seats held by members of this node; the room goes with the last of them.
  std::size_t locals = 0;
  std::string name;
  RoomKey key{};  // in a cluster
};

}  // namespace corvessa::relay_core
