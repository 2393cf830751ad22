// The header of the WebSocket frames the relay writes itself: final, binary,
// unmasked (a server never masks), no extensions; and the recognition of the
// pongs Beast writes for it. Pure bytes, no Beast, so both are tested on
// their own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace corvessa::relay_net {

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

// A control frame's payload is at most 125 bytes, so its header is two.
inline constexpr std::size_t MAX_CONTROL_FRAME_BYTES = 2 + 125;

// True when `bytes` are exactly one whole Pong frame as a server writes it:
// final, opcode 10, unmasked, and a length that covers the rest exactly.
bool is_whole_pong_frame(std::span<const std::uint8_t> bytes);

}  // namespace corvessa::relay_net
