#include "relay_server/log_text.hpp"

#include <cstdio>

namespace corvessa {
namespace {

void escape(std::string& out, unsigned code) {
  char text[16];
  std::snprintf(text, sizeof text, "\\u{%x}", code);
  out.append(text);
}

}  // namespace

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
  std::string out;
  out.reserve(name.size() + 3);
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x20 || byte == 0x7F) {
      escape(out, byte);
    } else if (byte == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
      // U+0080..U+009F, the C1 controls, are C2 80..C2 9F in UTF-8.
      escape(out, static_cast<unsigned char>(name[i + 1]));
      ++i;
    } else {
      out.push_back(name[i]);
    }
  }
  if (cut) out.append("...");
  return out;
}

std::string joined_line(std::uint16_t peer, std::string_view player, std::string_view room) {
  return "peer " + std::to_string(peer) + " '" + loggable(player) + "' joined room '" + loggable(room) + "'";
}

std::string left_line(std::uint16_t peer, std::string_view player, std::string_view room) {
  return "peer " + std::to_string(peer) + " '" + loggable(player) + "' left room '" + loggable(room) + "'";
}

std::string refused_line(std::string_view player, std::string_view room, std::string_view reason) {
  return "refused '" + loggable(player) + "' for room '" + loggable(room) + "': " + std::string(reason);
}

std::string member_subject(std::uint16_t peer, std::string_view player, std::string_view room) {
  return "peer " + std::to_string(peer) + " '" + loggable(player) + "' in room '" + loggable(room) + "'";
}

}  // namespace corvessa
