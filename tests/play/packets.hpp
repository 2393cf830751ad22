// Small packet fixtures for the bridge tests.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "packet/packet.hpp"

namespace corvessa::testing_play {

inline std::vector<std::uint8_t> bytes_of(std::size_t size, std::uint8_t first = 0) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

inline std::vector<std::uint8_t> udp(const Ipv4& src, std::uint16_t src_port, const Ipv4& dst, std::uint16_t dst_port,
                                     std::vector<std::uint8_t> payload) {
  return *build_udp_packet(UdpPacket{src, dst, src_port, dst_port, std::move(payload)});
}

// A bare TCP segment (no payload) with the given flags; checksums are left
// zero since nobody on the bridge's side checks them.
inline std::vector<std::uint8_t> tcp(const Ipv4& src, std::uint16_t src_port, const Ipv4& dst,
                                     std::uint16_t dst_port, std::uint8_t flags) {
  std::vector<std::uint8_t> out(40, 0);
  write_ipv4_header(std::span<std::uint8_t, IPV4_HEADER_SIZE>(out.data(), IPV4_HEADER_SIZE), 40, 6, src, dst);
  out[20] = static_cast<std::uint8_t>(src_port >> 8);
  out[21] = static_cast<std::uint8_t>(src_port);
  out[22] = static_cast<std::uint8_t>(dst_port >> 8);
  out[23] = static_cast<std::uint8_t>(dst_port);
  out[24] = 0x12;  // sequence number, any value
  out[32] = 0x50;  // five words, no options
  out[33] = flags;
  out[34] = 0xFF;
  out[35] = 0xFF;
  return out;
}

inline constexpr std::uint8_t TCP_SYN = 0x02;

}  // namespace corvessa::testing_play
