#include "packet/packet.hpp"

#include <cstring>

#include "common/big_endian.hpp"

namespace corvessa {
namespace {

constexpr std::uint8_t PROTOCOL_UDP = 17;
constexpr std::size_t HEADERS_SIZE = IPV4_HEADER_SIZE + UDP_HEADER_SIZE;

// Adds the carries above 16 bits back in until the sum fits in 16 bits. A
// non-zero sum never folds to zero, so 0 and 0xFFFF keep their distinct
// meanings for the UDP checksum.
std::uint32_t fold(std::uint64_t sum) {
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint32_t>(sum);
}

void append_decimal(std::string& out, unsigned value) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out.push_back(digits[--n]);
}

void append_ipv4(std::string& out, std::span<const std::uint8_t> octets) {
  for (std::size_t i = 0; i < 4; ++i) {
    if (i != 0) out.push_back('.');
    append_decimal(out, octets[i]);
  }
}

}  // namespace

std::string format_ipv4(const Ipv4& address) {
  std::string out;
  append_ipv4(out, address);
  return out;
}

std::optional<Ipv4Header> parse_ipv4_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < IPV4_HEADER_SIZE) return std::nullopt;
  if ((bytes[0] >> 4) != 4) return std::nullopt;
  Ipv4Header header;
  header.header_length = std::size_t{4} * (bytes[0] & 0x0F);
  if (header.header_length < IPV4_HEADER_SIZE) return std::nullopt;
  header.total_length = load_be16(bytes, 2);
  if (header.total_length < header.header_length || bytes.size() < header.total_length) return std::nullopt;
  header.protocol = bytes[9];
  // More Fragments (0x20 of byte 6) or any fragment offset. Don't Fragment
  // and the reserved bit say nothing about that.
  header.fragment = (bytes[6] & 0x20) != 0 || ((bytes[6] & 0x1F) | bytes[7]) != 0;
  std::memcpy(header.src.data(), &bytes[12], 4);
  std::memcpy(header.dst.data(), &bytes[16], 4);
  return header;
}

std::optional<UdpPacket> parse_udp_packet(std::span<const std::uint8_t> bytes) {
  const auto ip = parse_ipv4_header(bytes);
  if (!ip || ip->protocol != PROTOCOL_UDP) return std::nullopt;
  const std::size_t h = ip->header_length;
  const std::size_t total = ip->total_length;
  if (total < h + UDP_HEADER_SIZE) return std::nullopt;
  // Only part of a datagram, which the bridge cannot forward on its own.
  if (ip->fragment) return std::nullopt;
  const std::size_t udp_length = load_be16(bytes, h + 4);
  if (udp_length < UDP_HEADER_SIZE || udp_length > total - h) return std::nullopt;

  UdpPacket packet;
  packet.src = ip->src;
  packet.dst = ip->dst;
  packet.src_port = load_be16(bytes, h);
  packet.dst_port = load_be16(bytes, h + 2);
  const auto payload = bytes.subspan(h + UDP_HEADER_SIZE, udp_length - UDP_HEADER_SIZE);
  packet.payload.assign(payload.begin(), payload.end());
  return packet;
}

std::optional<std::vector<std::uint8_t>> build_udp_packet(const UdpPacket& packet) {
  const std::size_t n = packet.payload.size();
  // The IPv4 total length is 16 bits; a longer payload cannot be expressed,
  // and writing a truncated length would inject a corrupt packet.
  if (n > MAX_UDP_PAYLOAD) return std::nullopt;
  const auto total = static_cast<std::uint16_t>(n + HEADERS_SIZE);
  const auto udp_length = static_cast<std::uint16_t>(n + UDP_HEADER_SIZE);

  std::vector<std::uint8_t> out(total);
  std::uint8_t* p = out.data();
  write_ipv4_header(std::span<std::uint8_t, IPV4_HEADER_SIZE>(p, IPV4_HEADER_SIZE), total, PROTOCOL_UDP,
                    packet.src, packet.dst);
  std::uint8_t* udp = p + IPV4_HEADER_SIZE;
  store_be16(udp, packet.src_port);
  store_be16(udp + 2, packet.dst_port);
  store_be16(udp + 4, udp_length);
  if (n != 0) std::memcpy(udp + UDP_HEADER_SIZE, packet.payload.data(), n);

  // Pseudo-header (addresses, zero, protocol, UDP length), then the UDP
  // header with its checksum still zero, then the payload.
  std::uint32_t sum = checksum_add(std::span<const std::uint8_t>(p + 12, 8));
  sum += PROTOCOL_UDP;
  sum += udp_length;
  sum = checksum_add(std::span<const std::uint8_t>(udp, udp_length), sum);
  std::uint16_t checksum = checksum_finish(sum);
  // Zero in this field means "no checksum computed"; a computed zero is sent
  // as its ones' complement twin.
  if (checksum == 0) checksum = 0xFFFF;
  store_be16(udp + 6, checksum);
  return out;
}

std::string describe_packet(std::span<const std::uint8_t> bytes) {
  std::string out;
  const unsigned version = bytes.empty() ? 0 : bytes[0] >> 4;
  if (version == 4 && bytes.size() >= IPV4_HEADER_SIZE) {
    out.append("IPv4 proto ");
    append_decimal(out, bytes[9]);
    out.push_back(' ');
    append_ipv4(out, bytes.subspan(12, 4));
    out.append(" -> ");
    append_ipv4(out, bytes.subspan(16, 4));
    out.append(", ");
  } else if (version == 6) {
    out.append("IPv6, ");
  } else {
    out.append("unknown, ");
  }
  out.append(std::to_string(bytes.size()));
  out.append(" bytes");
  return out;
}

std::uint32_t checksum_add(std::span<const std::uint8_t> bytes, std::uint32_t sum) {
  // 64 bits cannot overflow for any buffer that fits in memory; folding once
  // at the end keeps the loop to plain additions.
  std::uint64_t total = sum;
  const std::size_t pairs = bytes.size() / 2;
  for (std::size_t i = 0; i < pairs; ++i) {
    total += load_be16(bytes, 2 * i);
  }
  if (bytes.size() % 2 != 0) total += static_cast<std::uint32_t>(bytes.back() << 8);
  return fold(total);
}

std::uint16_t checksum_finish(std::uint32_t sum) { return static_cast<std::uint16_t>(~fold(sum)); }

void write_ipv4_header(std::span<std::uint8_t, IPV4_HEADER_SIZE> out, std::uint16_t total_length,
                       std::uint8_t protocol, const Ipv4& src, const Ipv4& dst) {
  std::uint8_t* p = out.data();
  p[0] = 0x45;  // version 4, five 32-bit words, no options
  p[1] = 0;     // type of service
  store_be16(p + 2, total_length);
  store_be16(p + 4, 0);       // identification: we never fragment, so it is never read
  store_be16(p + 6, 0x4000);  // Don't Fragment, offset 0
  p[8] = 64;                 // time to live
  p[9] = protocol;
  store_be16(p + 10, 0);
  std::memcpy(p + 12, src.data(), 4);
  std::memcpy(p + 16, dst.data(), 4);
  store_be16(p + 10, checksum_finish(checksum_add(std::span<const std::uint8_t>(p, IPV4_HEADER_SIZE))));
}

}  // namespace corvessa
