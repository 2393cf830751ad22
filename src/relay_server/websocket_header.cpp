/*
 * Encodes a payload length in one of three header layouts and records in size how many of the ten
 * bytes count; the bytes past it stay zero.
 */
#include "relay_server/websocket_header.hpp"

namespace corvessa {

WebSocketHeader binary_frame_header(std::uint64_t payload_size) {
  // FIN set, opcode 2 (binary); the mask bit stays clear.
  constexpr std::uint8_t FINAL_BINARY = 0x82;
  WebSocketHeader header;
  header.bytes[0] = FINAL_BINARY;
  if (payload_size <= 125) {
    header.bytes[1] = static_cast<std::uint8_t>(payload_size);
    header.size = 2;
  } else if (payload_size <= 0xFFFF) {
    header.bytes[1] = 126;
    // High byte first: a payload of 300 is 0x012C, giving 0x01 then 0x2C.
    header.bytes[2] = static_cast<std::uint8_t>(payload_size >> 8);
    header.bytes[3] = static_cast<std::uint8_t>(payload_size);
    header.size = 4;
  } else {
    header.bytes[1] = 127;
    for (std::size_t i = 0; i < 8; ++i) {
      header.bytes[2 + i] = static_cast<std::uint8_t>(payload_size >> (8 * (7 - i)));
    }
    header.size = 10;
  }
  return header;
}

}  // namespace corvessa
