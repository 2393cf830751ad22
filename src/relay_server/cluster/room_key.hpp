// A room's name in the cluster: subjects, seat keys and messages carry this
// instead of the code the players typed.
#pragma once

#include <string_view>

#include "relay_server/core/room_cluster.hpp"

namespace corvessa::relay_cluster {

// The first 16 bytes of SHA-256 over a fixed prefix and the room's code:
// the same on every node, and no code can be read back from it short of
// guessing it.
relay_core::RoomKey room_key(std::string_view room);

}  // namespace corvessa::relay_cluster
