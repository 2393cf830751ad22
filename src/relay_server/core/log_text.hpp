// The relay's log lines, one event each, and where they go. Names come from
// the network, so they are made safe to print before they reach a line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace corvessa::relay_core {

// Receives every log line of the relay (one event per call, no line end).
// Called from any network thread, one call at a time per thread; it must not
// block (RelayLog queues what goes to standard output for that reason).
using RelayLogLine = std::function<void(std::string_view)>;

inline constexpr std::size_t MAX_LOGGED_NAME_BYTES = 64;

// `name` as display_text shows it (controls, invisible characters and the
// bidirectional controls escaped), with ' escaped as well since our lines
// quote names with it: a player can neither forge a line or part of one, nor
// move the cursor of an operator's terminal, nor hide in a blank-looking
// name. Other text, non-ASCII included, stays as it is. A name longer than
// MAX_LOGGED_NAME_BYTES is cut there (at a character boundary) and marked
// with "...".
std::string loggable(std::string_view name);

// "peer {} '{}' joined room '{}'"
std::string joined_line(std::uint16_t peer, std::string_view player, std::string_view room);
// "peer {} '{}' left room '{}'"
std::string left_line(std::uint16_t peer, std::string_view player, std::string_view room);
// "refused '{}' for room '{}' from {client}: {}", the client as
// client_address.hpp writes it, so an operator sees who is held back.
std::string refused_line(std::string_view player, std::string_view room, std::string_view client,
                         std::string_view reason);
// "peer {} '{}' in room '{}'", the subject of lines about a joined member.
std::string member_subject(std::uint16_t peer, std::string_view player, std::string_view room);
// The subject of lines about a connection that has not joined a room.
inline constexpr std::string_view NEW_CONNECTION = "new connection";

}  // namespace corvessa::relay_core
