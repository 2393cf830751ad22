// The header of the WebSocket frames the relay writes itself: final, binary,
// unmasked (a server never masks), no extensions. Pure bytes, no Beast, so
// the encoding is tested on its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace corvessa {

// The longest header: two bytes and a 64-bit length.
inline constexpr std::size_t MAX_WEBSOCKET_HEADER_BYTES = 10;

struct WebSocketHeader {
  std::array<std::uint8_t, MAX_WEBSOCKET_HEADER_BYTES> bytes{};
  std::size_t size = 0;  // 2, 4 or 10
};

// The header of one whole binary message of `payload_size` bytes: the length
// in the shortest form the protocol allows, which is also the only one a
// strict reader accepts (up to 125 in the second byte, up to 65535 in 16
// bits after the marker 126, beyond that in 64 bits after 127).
WebSocketHeader binary_frame_header(std::uint64_t payload_size);

}  // namespace corvessa
