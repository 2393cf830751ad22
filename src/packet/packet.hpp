// IPv4/UDP packets as the adapter carries them: parse, build, describe, and the
// Internet checksum that the connectivity responder shares. Pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvessa {

// Four octets in wire order.
using Ipv4 = std::array<std::uint8_t, 4>;

std::string format_ipv4(const Ipv4& address);              // dotted decimal
// Strict dotted decimal: four parts of one to three digits, 0 to 255, no
// sign, no empty part, no leading zero ("010" is octal to some resolvers,
// so we refuse to guess what it means). constexpr, so that an address that
// is a build setting is checked when the program is built.
constexpr std::optional<Ipv4> parse_ipv4(std::string_view text) {
  Ipv4 address{};
  std::size_t part = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    address[part++] = static_cast<std::uint8_t>(value);
    if (part == 4) break;
    if (i >= text.size() || text[i] != '.') return std::nullopt;
    ++i;
  }
  if (i != text.size()) return std::nullopt;
  return address;
}

struct UdpPacket {
  Ipv4 src{};
  Ipv4 dst{};
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  std::vector<std::uint8_t> payload;
  bool operator==(const UdpPacket&) const = default;
};

inline constexpr std::size_t IPV4_HEADER_SIZE = 20;
inline constexpr std::size_t UDP_HEADER_SIZE = 8;
inline constexpr std::size_t MAX_UDP_PAYLOAD = 65507;

// What every reader of a packet from the adapter needs from its IPv4 header.
struct Ipv4Header {
  std::size_t header_length = 0;  // options included
  std::size_t total_length = 0;   // header and data; never more than the bytes given
  std::uint8_t protocol = 0;
  bool fragment = false;  // More Fragments set or a fragment offset: part of a datagram
  Ipv4 src{};
  Ipv4 dst{};
};

// Nothing unless the bytes begin with an IPv4 header whose lengths stay
// inside them: the packet comes from whatever the system routed into the
// adapter. Bytes past the total length (padding) are ignored.
std::optional<Ipv4Header> parse_ipv4_header(std::span<const std::uint8_t> bytes);

// Nothing unless the bytes are a whole, unfragmented IPv4/UDP packet.
// Checksums are not verified. One allocation (the payload copy).
std::optional<UdpPacket> parse_udp_packet(std::span<const std::uint8_t> bytes);

// The complete packet, ready to inject; nothing when the payload is longer
// than MAX_UDP_PAYLOAD. One allocation.
std::optional<std::vector<std::uint8_t>> build_udp_packet(const UdpPacket& packet);

// "IPv4 proto {} {} -> {}, {} bytes", "IPv6, {} bytes" or "unknown, {} bytes".
std::string describe_packet(std::span<const std::uint8_t> bytes);

// Ones' complement sum of big-endian 16-bit words (odd last byte as the high
// byte) added to `sum`, not yet complemented. The result is folded to 16 bits,
// so calls chain (pass the previous sum, or add a few 16-bit words to it) and
// never overflow. An odd-length span must be the last one of a chain.
std::uint32_t checksum_add(std::span<const std::uint8_t> bytes, std::uint32_t sum = 0);
// Folds the carries back in and complements: the value to put in the field.
std::uint16_t checksum_finish(std::uint32_t sum);

// Writes the launcher's 20-byte IPv4 header (DF set, TTL 64, id 0, checksum
// filled) into out[0..20).
void write_ipv4_header(std::span<std::uint8_t, IPV4_HEADER_SIZE> out, std::uint16_t total_length,
                       std::uint8_t protocol, const Ipv4& src, const Ipv4& dst);

}  // namespace corvessa
