#include "netcheck/netcheck.hpp"

#include <corvessa/build_config.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <string_view>

#include "common/big_endian.hpp"
#include "common/text.hpp"

namespace corvessa {
namespace {

constexpr std::uint8_t PROTOCOL_TCP = 6;
constexpr std::uint16_t CHECK_PORT = 80;
constexpr std::size_t TCP_HEADER_SIZE = 20;

constexpr std::uint8_t TCP_FIN = 0x01;
constexpr std::uint8_t TCP_SYN = 0x02;
constexpr std::uint8_t TCP_RST = 0x04;
constexpr std::uint8_t TCP_PSH = 0x08;
constexpr std::uint8_t TCP_ACK = 0x10;

// Whatever the game asked for, it only needs to see that the internet answers.
constexpr std::string_view RESPONSE = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
static_assert(RESPONSE.size() == 57);

// The address is a build setting; reading it at compile time turns a typo in
// CORVESSA_CHECK_ADDRESS into a build error instead of a silent non-answer.
constexpr std::optional<Ipv4> PARSED_CHECK_ADDRESS = parse_ipv4(build::check_address);
static_assert(PARSED_CHECK_ADDRESS.has_value(), "CORVESSA_CHECK_ADDRESS must be a dotted-decimal IPv4 address");
constexpr Ipv4 CHECK_ADDRESS = *PARSED_CHECK_ADDRESS;

constexpr std::uint32_t INITIAL_SEQUENCE = build::check_isn;

// The parts of a TCP segment the responder looks at.
struct Segment {
  Ipv4 src{};
  Ipv4 dst{};
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0;
  std::span<const std::uint8_t> payload;
};

// Nothing unless every length in the headers stays inside the bytes we were
// given: the packet comes from whatever the system routed into the adapter.
std::optional<Segment> parse_tcp(std::span<const std::uint8_t> packet) {
  const auto ip = parse_ipv4_header(packet);
  if (!ip || ip->protocol != PROTOCOL_TCP) return std::nullopt;
  if (ip->total_length < ip->header_length + TCP_HEADER_SIZE) return std::nullopt;

  const auto tcp = packet.subspan(ip->header_length, ip->total_length - ip->header_length);
  const std::size_t data_offset = static_cast<std::size_t>(tcp[12] >> 4) * 4;
  if (data_offset < TCP_HEADER_SIZE || data_offset > tcp.size()) return std::nullopt;

  Segment segment;
  segment.src = ip->src;
  segment.dst = ip->dst;
  segment.src_port = load_be16(&tcp[0]);
  segment.dst_port = load_be16(&tcp[2]);
  segment.seq = load_be32(&tcp[4]);
  segment.ack = load_be32(&tcp[8]);
  segment.flags = tcp[13];
  segment.payload = tcp.subspan(data_offset);
  return segment;
}

// From the check address, port 80, to the client; one allocation.
std::vector<std::uint8_t> build_reply(const Segment& request, std::uint32_t seq, std::uint32_t ack,
                                      std::uint8_t flags, std::string_view payload) {
  const std::size_t tcp_length = TCP_HEADER_SIZE + payload.size();
  const std::size_t total_length = IPV4_HEADER_SIZE + tcp_length;
  std::vector<std::uint8_t> reply(total_length);

  write_ipv4_header(std::span<std::uint8_t, IPV4_HEADER_SIZE>(reply.data(), IPV4_HEADER_SIZE),
                    static_cast<std::uint16_t>(total_length), PROTOCOL_TCP, CHECK_ADDRESS, request.src);

  std::uint8_t* const tcp = reply.data() + IPV4_HEADER_SIZE;
  store_be16(tcp + 0, CHECK_PORT);
  store_be16(tcp + 2, request.src_port);
  store_be32(tcp + 4, seq);
  store_be32(tcp + 8, ack);
  tcp[12] = 0x50;  // five words, no options
  tcp[13] = flags;
  store_be16(tcp + 14, 0xFFFF);
  // Checksum (16) and urgent pointer (18) stay zero until the sum is known.
  std::copy(payload.begin(), payload.end(), tcp + TCP_HEADER_SIZE);

  const std::array<std::uint8_t, 12> pseudo_header{
      CHECK_ADDRESS[0], CHECK_ADDRESS[1], CHECK_ADDRESS[2], CHECK_ADDRESS[3],
      request.src[0],   request.src[1],   request.src[2],   request.src[3],
      0,                PROTOCOL_TCP,     static_cast<std::uint8_t>(tcp_length >> 8),
      static_cast<std::uint8_t>(tcp_length)};
  const std::uint32_t sum = checksum_add(std::span<const std::uint8_t>(tcp, tcp_length), checksum_add(pseudo_header));
  store_be16(tcp + 16, checksum_finish(sum));
  return reply;
}

// The body length the header announces: the first Content-Length line (any
// case) decides, and anything that is not a plain number counts as no body.
// Works on the raw bytes without copying them: the name is ASCII, so invalid
// UTF-8 can only matter in the value, where it already makes the number invalid.
std::uint64_t announced_body_length(std::string_view header) {
  constexpr std::string_view name = "content-length:";
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = header.find('\n', start);
    // A CR ending the line is white space, so the trim below takes it with the rest.
    const std::string_view line =
        header.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (starts_with_ignoring_ascii_case(line, name)) {
      const std::string_view value = line.substr(name.size());
      if (!is_valid_utf8(value)) return 0;
      return parse_unsigned(trim_unicode(value), std::numeric_limits<std::uint64_t>::max()).value_or(0);
    }
    if (lf == std::string_view::npos) return 0;
    start = lf + 1;
  }
}

}  // namespace

Ipv4 check_address() { return CHECK_ADDRESS; }

std::optional<std::vector<std::uint8_t>> answer_connectivity_check(std::span<const std::uint8_t> packet) {
  const auto request = parse_tcp(packet);
  if (!request) return std::nullopt;
  if (request->dst != CHECK_ADDRESS || request->dst_port != CHECK_PORT || (request->flags & TCP_RST) != 0) {
    return std::nullopt;
  }

  // Unsigned 32-bit arithmetic wraps exactly like TCP sequence numbers do.
  const auto length = static_cast<std::uint32_t>(request->payload.size());
  if ((request->flags & TCP_SYN) != 0) {
    return build_reply(*request, INITIAL_SEQUENCE, request->seq + 1, TCP_SYN | TCP_ACK, {});
  }
  if ((request->flags & TCP_FIN) != 0) {
    // Our own FIN goes out with the response; a client closing before it has
    // seen anything from us beyond the SYN+ACK gets our FIN here instead.
    const std::uint8_t flags = request->ack == INITIAL_SEQUENCE + 1 ? (TCP_FIN | TCP_ACK) : TCP_ACK;
    return build_reply(*request, request->ack, request->seq + length + 1, flags, {});
  }
  if (length == 0) return std::nullopt;  // a bare ACK needs nothing back
  if (request_complete(request->payload)) {
    return build_reply(*request, request->ack, request->seq + length, TCP_FIN | TCP_PSH | TCP_ACK, RESPONSE);
  }
  return build_reply(*request, request->ack, request->seq + length, TCP_ACK, {});
}

bool request_complete(std::span<const std::uint8_t> payload) {
  if (payload.size() < 4) return true;
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  const std::size_t header_end = text.find("\r\n\r\n");
  if (header_end == std::string_view::npos) {
    // Only a request line we recognise is worth waiting for; anything else is
    // answered at once so the game is never left hanging.
    return !(text.starts_with("GET ") || text.starts_with("POST "));
  }
  const std::uint64_t body_length = announced_body_length(text.substr(0, header_end));
  // Compared as "what is left" so that a huge announced length cannot wrap.
  return payload.size() - (header_end + 4) >= body_length;
}

}  // namespace corvessa
