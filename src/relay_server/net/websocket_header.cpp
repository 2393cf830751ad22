#include "relay_server/net/websocket_header.hpp"

#include "common/big_endian.hpp"

namespace corvessa::relay_net {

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
    store_be16(header.bytes, 2, static_cast<std::uint16_t>(payload_size));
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

bool is_whole_pong_frame(std::span<const std::uint8_t> bytes) {
  // FIN set, opcode 10 (pong); the second byte is the mask bit (clear) and
  // the payload length, which for a control frame always fits in 7 bits.
  constexpr std::uint8_t FINAL_PONG = 0x8A;
  return bytes.size() >= 2 && bytes[0] == FINAL_PONG && (bytes[1] & 0x80) == 0 && bytes[1] <= 125 &&
         bytes.size() == 2u + bytes[1];
}

}  // namespace corvessa::relay_net
