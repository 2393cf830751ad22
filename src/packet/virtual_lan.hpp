// The virtual LAN every player of a room sits on and the game's LAN ports:
// the facts that the adapter, the bridge, the announcements and the firewall
// rules must agree on, spelled once, and where a room's seats sit on it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "packet/packet.hpp"
#include "relay_frame/relay_frame.hpp"

namespace corvessa {

// The adapter's name. The Linux stand-in names its TUN interface after the
// adapter, so this is also the interface name there.
inline constexpr std::string_view ADAPTER_NAME = "Corvessa";

// 10.77.0.0/24.
inline constexpr Ipv4 SUBNET_ADDRESS{10, 77, 0, 0};
inline constexpr Ipv4 SUBNET_MASK{255, 255, 255, 0};
inline constexpr int SUBNET_PREFIX_LENGTH = 24;
inline constexpr Ipv4 SUBNET_BROADCAST{10, 77, 0, 255};
inline constexpr Ipv4 LIMITED_BROADCAST{255, 255, 255, 255};

// The address 10.77.0.`host`.
constexpr Ipv4 subnet_host(std::uint8_t host) {
  return Ipv4{SUBNET_ADDRESS[0], SUBNET_ADDRESS[1], SUBNET_ADDRESS[2], host};
}

// Peer id p of a room is the address 10.77.0.(p + FIRST_PEER_HOST), up to
// the last before the broadcast address (.254 for peer 252).
inline constexpr std::uint8_t FIRST_PEER_HOST = 2;
inline constexpr std::uint16_t MAX_ADDRESSED_PEER = SUBNET_BROADCAST[3] - 1 - FIRST_PEER_HOST;
static_assert(MAX_ADDRESSED_PEER + 1 == ROOM_SEATS,
              "every seat a relay hands out needs an address, and an address without a seat is never used");

// "10.77.0.0/24"
inline std::string subnet_text() { return format_ipv4(SUBNET_ADDRESS) + "/" + std::to_string(SUBNET_PREFIX_LENGTH); }

// The game's two LAN ports: joins and play on 6112, match announcements on
// 10247.
inline constexpr std::uint16_t GAME_PORT = 6112;
inline constexpr std::uint16_t ANNOUNCEMENT_PORT = 10247;

}  // namespace corvessa
