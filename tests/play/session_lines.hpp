// The lines a play session logs of itself, for the tests that read a whole
// session's log: with fakes behind its seam, and quick mode's with the real
// adapter.
#pragma once

#include <cstdint>
#include <string>

namespace corvessa::testing_play {

inline std::string connecting_line(const std::string& url) { return "connecting to relay " + url; }

inline std::string joined_line(const std::string& room, std::uint16_t peer, const std::string& address) {
  return "joined room '" + room + "' as peer " + std::to_string(peer) + ", virtual address " + address;
}

inline const std::string ROUTED = "answering the game's connectivity check locally";
inline const std::string BRIDGING = "bridging; open the game's LAN screen. Ctrl+C to stop";
inline const std::string GAME_STARTED =
    "started Tessaryn; open its LAN screen. The launcher stops when the game closes";
inline const std::string GAME_CLOSED = "Tessaryn closed";
inline const std::string STOPPED = "stopped; removing adapter";

}  // namespace corvessa::testing_play
