#include "relay_server/core/log_text.hpp"

#include "common/display_text.hpp"

namespace corvessa::relay_core {

std::string loggable(std::string_view name) {
  // Refused joins can carry names of any length; a line needs no more than
  // enough to recognise them. The cut goes back to a character boundary.
  bool cut = false;
  if (name.size() > MAX_LOGGED_NAME_BYTES) {
    std::size_t end = MAX_LOGGED_NAME_BYTES;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    name = name.substr(0, end);
    cut = true;
  }
  // Names are quoted with ' in our lines: one inside a name must not read
  // as the end of it.
  std::string out = display_text(name, "'");
  if (cut) out.append("...");
  return out;
}

std::string joined_line(std::uint16_t peer, std::string_view player, std::string_view room) {
  return "peer " + std::to_string(peer) + " '" + loggable(player) + "' joined room '" + loggable(room) + "'";
}

std::string left_line(std::uint16_t peer, std::string_view player, std::string_view room) {
  return "peer " + std::to_string(peer) + " '" + loggable(player) + "' left room '" + loggable(room) + "'";
}

std::string refused_line(std::string_view player, std::string_view room, std::string_view client,
                         std::string_view reason) {
  return "refused '" + loggable(player) + "' for room '" + loggable(room) + "' from " + std::string(client) + ": " +
         std::string(reason);
}

std::string member_subject(std::uint16_t peer, std::string_view player, std::string_view room) {
  return "peer " + std::to_string(peer) + " '" + loggable(player) + "' in room '" + loggable(room) + "'";
}

}  // namespace corvessa::relay_core
