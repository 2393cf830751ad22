/*
 * Feeds hand-built IPv4/TCP packets to answer_connectivity_check() and checks the reply, or that
 * there is none. build_request() turns a Request into bytes, a table case may then damage those
 * bytes, and the reply is compared field by field with an Expected. The frame that replies share
 * is checked by expect_well_formed_reply(), with checksums computed here independently of the code
 * under test. Two tests go further: one compares a whole reply byte for byte, the other walks
 * through a full connection, carrying the sequence numbers from each reply into the next request.
 */
#include <corvessa/build_config.hpp>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netcheck/netcheck.hpp"

namespace corvessa {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The sequence number of the SYN+ACK replies. A SYN takes one number, so the client then
// acknowledges S + 1, and later replies use the client's acknowledgment as their own sequence
// number.
constexpr std::uint32_t S = build::check_isn;
// 57 bytes long. With two 20-byte headers that makes the 97-byte reply, and with the FIN it moves
// the sequence from S + 1 to S + 1 + 57 + 1 = S + 59.
constexpr std::string_view RESPONSE = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Bits of the TCP flags byte, which is byte 33 of a packet without IP options. FIN | PSH | ACK
// gives 0x19.
constexpr std::uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10;

const Ipv4 CLIENT = {10, 77, 0, 5};
constexpr std::uint16_t CLIENT_PORT = 50123;

// Overwrites two bytes in network order, high byte first, and never grows the buffer: at + 1 must
// already lie inside it.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  // The shift runs 24, 16, 8, 0, so the highest byte lands first.
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
std::uint16_t get16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }
std::uint32_t get32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// Written here from RFC 1071 rather than taken from the packet module, so a
// shared mistake cannot make a bad checksum look good: a 64-bit running sum of
// byte pairs, an odd last byte padded with zero on the right, folded at the end.
std::uint16_t ones_complement_sum(const Bytes& data) {
  // Carries pile up above bit 15 and are folded back at the end. One fold may not be enough:
  // 0x1FFFF becomes 0xFFFF + 1 = 0x10000, and only the second pass gives 1.
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < data.size(); i += 2) {
    const std::uint64_t high = data[i];
    // The bytes 12 34 56 (hex) thus add up as 0x1234 + 0x5600 = 0x6834.
    const std::uint64_t low = i + 1 < data.size() ? data[i + 1] : 0;
    sum += high * 256 + low;
  }
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

std::uint16_t internet_checksum(const Bytes& data) {
  return static_cast<std::uint16_t>(~ones_complement_sum(data));
}

// Checksum over pseudo-header and segment, with the segment's own checksum
// field taken as zero.
std::uint16_t tcp_checksum(const Bytes& packet) {
  // The low half of the first byte counts 4-byte words: 0x45 gives 5 * 4 = 20 bytes.
  const std::size_t ihl = std::size_t{packet[0] & 0x0Fu} * 4;
  // Taken from the packet's own length field, which covers both headers; a 97-byte reply has a
  // segment of 97 - 20 = 77 bytes. The pseudo-header needs this length, which the TCP header
  // itself does not hold.
  const std::size_t tcp_length = get16(packet, 2) - ihl;
  Bytes covered = {packet[12], packet[13], packet[14], packet[15],  // source
                   packet[16], packet[17], packet[18], packet[19],  // destination
                   0, 6,                                            // zero, protocol
                   static_cast<std::uint8_t>(tcp_length >> 8), static_cast<std::uint8_t>(tcp_length)};
  // The segment's checksum field (bytes 16 and 17) taken as zero. Written
  // as a copy in two parts (GCC 12 workaround).
  const auto segment = packet.begin() + static_cast<std::ptrdiff_t>(ihl);
  covered.insert(covered.end(), segment, segment + 16);
  covered.insert(covered.end(), {0, 0});
  // Resumes after the checksum field, with the urgent pointer, options and payload. The segment
  // must have at least the 20 bytes of a TCP header, or these ranges would run past its end.
  covered.insert(covered.end(), segment + 18, segment + static_cast<std::ptrdiff_t>(tcp_length));
  return internet_checksum(covered);
}

// Covers exactly the first 20 bytes, so it suits only headers without options, such as those of
// the replies.
std::uint16_t ipv4_header_checksum(const Bytes& packet) {
  Bytes header(packet.begin(), packet.begin() + 20);
  // The checksum is defined with its own field as zero. Clearing it in a copy lets the same
  // function check a finished packet and fill in a new one.
  header[10] = header[11] = 0;
  return internet_checksum(header);
}

// A client's segment. Checksums are left zero: the responder does not look at them.
struct Request {
  // The defaults describe a plain segment to the address and port that get answers, so a case
  // names only what differs from that.
  Ipv4 dst = check_address();
  std::uint16_t dst_port = 80;
  std::uint32_t seq = 1000;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0;
  std::string payload;
  // Counted in 4-byte words, like the length fields. Those have 4 bits, so 15 words at most; 5 go
  // to the fixed header, which leaves 10 for options. The same holds for tcp_option_words.
  std::size_t ip_option_words = 0;
  std::size_t tcp_option_words = 0;
};

Bytes build_request(const Request& r) {
  const std::size_t ihl = 20 + 4 * r.ip_option_words;
  const std::size_t doff = 20 + 4 * r.tcp_option_words;
  // Everything starts as zero, so fields not set below, the checksums among them, stay zero. The
  // total length is written from this size and has to fit in 16 bits.
  Bytes b(ihl + doff + r.payload.size(), 0);
  b[0] = static_cast<std::uint8_t>(0x40 | (ihl / 4));
  put16(b, 2, static_cast<std::uint16_t>(b.size()));
  b[8] = 64;
  b[9] = 6;
  std::copy(CLIENT.begin(), CLIENT.end(), b.begin() + 12);
  std::copy(r.dst.begin(), r.dst.end(), b.begin() + 16);
  for (std::size_t i = 20; i < ihl; ++i) b[i] = 0x01;  // IP no-operation options
  // TCP offsets count from ihl rather than from 20, so the segment moves along when IP options are
  // present.
  put16(b, ihl + 0, CLIENT_PORT);
  put16(b, ihl + 2, r.dst_port);
  put32(b, ihl + 4, r.seq);
  put32(b, ihl + 8, r.ack);
  // The data offset sits in the upper four bits, in words: 3 option words make 32 bytes, 8 words,
  // and the byte 0x80.
  b[ihl + 12] = static_cast<std::uint8_t>((doff / 4) << 4);
  b[ihl + 13] = r.flags;
  put16(b, ihl + 14, 64240);
  for (std::size_t i = ihl + 20; i < ihl + doff; ++i) b[i] = 0x01;  // TCP no-operation options
  std::copy(r.payload.begin(), r.payload.end(), b.begin() + ihl + doff);
  return b;
}

// Appends fields in wire order, so expected packets read like the header table.
struct Fields {
  Bytes bytes;
  // Each function returns the object itself so that calls can be chained. The wider ones split
  // into narrower ones, high half first, which keeps network byte order whatever the host's own
  // order is.
  Fields& u8(std::uint8_t v) { bytes.push_back(v); return *this; }
  Fields& u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v >> 8)).u8(static_cast<std::uint8_t>(v)); }
  Fields& u32(std::uint32_t v) { return u16(static_cast<std::uint16_t>(v >> 16)).u16(static_cast<std::uint16_t>(v)); }
  Fields& ipv4(const Ipv4& a) { bytes.insert(bytes.end(), a.begin(), a.end()); return *this; }
  Fields& text(std::string_view t) { bytes.insert(bytes.end(), t.begin(), t.end()); return *this; }
};

// Every reply, whatever it answers, has the same frame around it.
void expect_well_formed_reply(const Bytes& reply) {
  // 40 bytes are bare headers, 97 add the response text. This has to be an ASSERT, because the
  // fixed offsets read below need those 40 bytes. It leaves only this function, so the calling
  // test carries on.
  ASSERT_TRUE(reply.size() == 40 || reply.size() == 97) << reply.size();
  EXPECT_EQ(reply[0], 0x45);
  EXPECT_EQ(reply[1], 0);
  EXPECT_EQ(get16(reply, 2), reply.size());
  EXPECT_EQ(get16(reply, 4), 0);
  EXPECT_EQ(get16(reply, 6), 0x4000);
  EXPECT_EQ(reply[8], 64);
  EXPECT_EQ(reply[9], 6);
  EXPECT_EQ(get16(reply, 10), ipv4_header_checksum(reply));
  EXPECT_EQ(Ipv4({reply[12], reply[13], reply[14], reply[15]}), check_address());
  EXPECT_EQ(Ipv4({reply[16], reply[17], reply[18], reply[19]}), CLIENT);
  EXPECT_EQ(get16(reply, 20), 80);
  EXPECT_EQ(get16(reply, 22), CLIENT_PORT);
  // Five words, so a reply has no TCP options even when the request had some.
  EXPECT_EQ(reply[32], 0x50);
  EXPECT_EQ(get16(reply, 34), 65535);
  EXPECT_EQ(get16(reply, 36), tcp_checksum(reply));
  EXPECT_EQ(get16(reply, 38), 0);
}

TEST(ConnectivityCheck, CheckAddressIsTheBuildSetting) {
  EXPECT_EQ(format_ipv4(check_address()), build::check_address);
}

TEST(ConnectivityCheck, CompleteGetIsAnsweredWithTheWholeResponseByteForByte) {
  const std::uint32_t q = 0x12345678;
  const std::string get = "GET / HTTP/1.1\r\nHost: " + std::string(build::check_address) + "\r\n\r\n";
  const auto reply = answer_connectivity_check(build_request({.seq = q, .ack = S + 1, .flags = ACK | PSH, .payload = get}));
  ASSERT_TRUE(reply.has_value());

  const auto a = check_address();
  Fields f;
  f.u8(0x45)                                  // version 4, header 5 words
      .u8(0x00)                               // type of service
      .u16(97)                                // total length
      .u16(0x0000)                            // identification
      .u16(0x4000)                            // don't fragment
      .u8(64)                                 // time to live
      .u8(6)                                  // TCP
      .u16(0x0000)                            // header checksum, filled below
      .ipv4(a)                                // from the check address
      .ipv4(CLIENT)                           // back to the client
      .u16(80)                                // source port
      .u16(CLIENT_PORT)                       // destination port
      .u32(S + 1)                             // sequence: the client's A
      .u32(q + static_cast<std::uint32_t>(get.size()))  // Q + payload length
      .u8(0x50)                               // data offset 5 words
      .u8(0x19)                               // FIN+PSH+ACK
      .u16(0xFFFF)                            // window
      .u16(0x0000)                            // TCP checksum, filled below
      .u16(0x0000)                            // urgent pointer
      .text(RESPONSE);                        // the response text
  Bytes expected = f.bytes;
  ASSERT_EQ(expected.size(), 97u);
  // The order of these two lines doesn't matter: the IPv4 checksum covers only the first 20 bytes,
  // and each helper treats its own field as zero.
  put16(expected, 10, ipv4_header_checksum(expected));
  put16(expected, 36, tcp_checksum(expected));

  EXPECT_EQ(*reply, expected);
}

TEST(ConnectivityCheck, IndependentChecksumAgreesWithAKnownPacket) {
  // The classic worked example of an IPv4 header (checksum 0xB861), so the
  // test's own checksum is checked against something outside this program.
  const Bytes header = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                        0xB8, 0x61, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7};
  EXPECT_EQ(ipv4_header_checksum(header), 0xB861);
  // Summed with its valid checksum in place, a header gives all ones, because the checksum is the
  // complement of the rest.
  EXPECT_EQ(ones_complement_sum(header), 0xFFFF);
}

// Just the parts of a reply that differ from case to case; the constant parts are left to
// expect_well_formed_reply().
struct Expected {
  std::uint8_t flags;
  std::uint32_t seq;
  std::uint32_t ack;
  bool carries_response;
};

struct AnswerCase {
  const char* name;
  Request request;
  // Empty means the request must get no reply at all.
  std::optional<Expected> reply;
  // Runs on the finished bytes, so it can break rules build_request() keeps, such as a total
  // length that matches the buffer. Left empty for cases that send the packet as built.
  std::function<void(Bytes&)> damage = {};  // applied to the built request
};

const std::string GET_COMPLETE = "GET /check HTTP/1.1\r\nHost: x\r\n\r\n";      // 32 bytes
const std::string GET_LINE_ONLY = "GET /check HTTP/1.1\r\n";                   // 21 bytes
// Declares a body of 10 bytes but brings 4, so the request is acknowledged without the response;
// POST_FULL brings all 10.
const std::string POST_PARTIAL = "POST /r HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123";
const std::string POST_FULL = "POST /r HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789";
// Header names ignore case in HTTP. The full and partial upper-case versions together show that
// the length is really read, not that the header was overlooked.
const std::string POST_UPPER = "POST /r HTTP/1.1\r\nCONTENT-LENGTH: 10\r\n\r\n0123456789";
const std::string POST_UPPER_PARTIAL = "POST /r HTTP/1.1\r\nCONTENT-LENGTH: 10\r\n\r\n0123";

// The check address with its last octet changed.
Ipv4 another_address() {
  Ipv4 other = check_address();
  // Flipping the lowest bit gives a different octet whatever the setting is, and stays within 0 to
  // 255.
  other[3] ^= 1;
  return other;
}

std::uint32_t len(const std::string& s) { return static_cast<std::uint32_t>(s.size()); }

// Has to stay below the request strings: len() reads them while this table is initialized at
// start-up, and that happens in order of definition. An expected acknowledgment is the request's
// sequence number plus its payload length, plus one for a FIN: 500 + 5 + 1 = 506 for "fin with
// data". A SYN counts one and its payload is not acknowledged, hence 7001 even with "xy". Sums
// wrap at 32 bits, so 0xFFFFFFF0 + 32 gives 16. In the malformed cases an undamaged packet without
// payload is 40 bytes, which makes 41 and 39 just wrong.
const AnswerCase ANSWER_CASES[] = {
    // The handshake: SYN gets our fixed initial sequence number.
    {"syn", {.seq = 7000, .flags = SYN}, Expected{SYN | ACK, S, 7001, false}},
    {"syn with ack flag", {.seq = 7000, .ack = 99, .flags = SYN | ACK}, Expected{SYN | ACK, S, 7001, false}},
    {"syn wins over fin", {.seq = 7000, .flags = SYN | FIN}, Expected{SYN | ACK, S, 7001, false}},
    {"syn with payload", {.seq = 7000, .flags = SYN, .payload = "xy"}, Expected{SYN | ACK, S, 7001, false}},
    {"syn at wrap", {.seq = 0xFFFFFFFF, .flags = SYN}, Expected{SYN | ACK, S, 0, false}},

    // Not for us.
    {"syn to port 443", {.dst_port = 443, .flags = SYN}, std::nullopt},
    {"syn to another address", {.dst = another_address(), .flags = SYN}, std::nullopt},
    {"rst", {.ack = S + 1, .flags = RST}, std::nullopt},
    {"rst with ack", {.ack = S + 1, .flags = RST | ACK}, std::nullopt},
    {"rst with syn", {.flags = RST | SYN}, std::nullopt},
    {"rst with payload", {.ack = S + 1, .flags = RST | ACK, .payload = GET_COMPLETE}, std::nullopt},

    // Closing.
    {"fin before our response", {.seq = 500, .ack = S + 1, .flags = FIN | ACK}, Expected{FIN | ACK, S + 1, 501, false}},
    {"fin after our response", {.seq = 500, .ack = S + 59, .flags = FIN | ACK}, Expected{ACK, S + 59, 501, false}},
    {"fin with data", {.seq = 500, .ack = S + 59, .flags = FIN | ACK, .payload = "abcde"},
     Expected{ACK, S + 59, 506, false}},
    {"fin without ack flag", {.seq = 500, .ack = S + 1, .flags = FIN}, Expected{FIN | ACK, S + 1, 501, false}},
    {"fin at wrap", {.seq = 0xFFFFFFFF, .ack = S + 59, .flags = FIN | ACK}, Expected{ACK, S + 59, 0, false}},

    // No payload, no reply.
    {"bare ack", {.seq = 1001, .ack = S + 1, .flags = ACK}, std::nullopt},
    {"no flags at all", {.seq = 1001, .ack = S + 1, .flags = 0}, std::nullopt},

    // Requests.
    {"get complete", {.seq = 1001, .ack = S + 1, .flags = ACK | PSH, .payload = GET_COMPLETE},
     Expected{FIN | PSH | ACK, S + 1, 1001 + len(GET_COMPLETE), true}},
    {"get without ack flag", {.seq = 1001, .ack = S + 1, .flags = PSH, .payload = GET_COMPLETE},
     Expected{FIN | PSH | ACK, S + 1, 1001 + len(GET_COMPLETE), true}},
    {"get header incomplete", {.seq = 1001, .ack = S + 1, .flags = ACK, .payload = GET_LINE_ONLY},
     Expected{ACK, S + 1, 1001 + len(GET_LINE_ONLY), false}},
    {"post body partial", {.seq = 1001, .ack = S + 1, .flags = ACK, .payload = POST_PARTIAL},
     Expected{ACK, S + 1, 1001 + len(POST_PARTIAL), false}},
    {"post body full", {.seq = 1001, .ack = S + 1, .flags = ACK, .payload = POST_FULL},
     Expected{FIN | PSH | ACK, S + 1, 1001 + len(POST_FULL), true}},
    {"post upper-case header full", {.seq = 1001, .ack = S + 1, .flags = ACK, .payload = POST_UPPER},
     Expected{FIN | PSH | ACK, S + 1, 1001 + len(POST_UPPER), true}},
    {"post upper-case header partial", {.seq = 1001, .ack = S + 1, .flags = ACK, .payload = POST_UPPER_PARTIAL},
     Expected{ACK, S + 1, 1001 + len(POST_UPPER_PARTIAL), false}},
    {"anything else is answered", {.seq = 1001, .ack = S + 1, .flags = ACK, .payload = "hello"},
     Expected{FIN | PSH | ACK, S + 1, 1006, true}},
    {"request across the wrap", {.seq = 0xFFFFFFF0, .ack = S + 1, .flags = ACK, .payload = GET_COMPLETE},
     Expected{FIN | PSH | ACK, S + 1, len(GET_COMPLETE) - 16, true}},
    {"acknowledgment taken as it comes", {.seq = 1001, .ack = 0xFFFFFFFF, .flags = ACK, .payload = GET_LINE_ONLY},
     Expected{ACK, 0xFFFFFFFF, 1001 + len(GET_LINE_ONLY), false}},

    // Headers with options are still read correctly.
    {"ip options", {.seq = 7000, .flags = SYN, .ip_option_words = 2}, Expected{SYN | ACK, S, 7001, false}},
    {"tcp options before payload", {.seq = 1001, .ack = S + 1, .flags = ACK, .payload = GET_LINE_ONLY, .tcp_option_words = 3},
     Expected{ACK, S + 1, 1001 + len(GET_LINE_ONLY), false}},
    {"both option kinds, complete request",
     {.seq = 1001, .ack = S + 1, .flags = ACK, .payload = GET_COMPLETE, .ip_option_words = 10, .tcp_option_words = 10},
     Expected{FIN | PSH | ACK, S + 1, 1001 + len(GET_COMPLETE), true}},

    // Bytes beyond the IPv4 total length are not part of the segment.
    {"trailing bytes after a bare ack", {.seq = 1001, .ack = S + 1, .flags = ACK}, std::nullopt,
     [](Bytes& b) { b.insert(b.end(), {'G', 'E', 'T', ' '}); }},
    {"trailing bytes after a request", {.seq = 1001, .ack = S + 1, .flags = ACK, .payload = GET_LINE_ONLY},
     Expected{ACK, S + 1, 1001 + len(GET_LINE_ONLY), false}, [](Bytes& b) { b.resize(b.size() + 6, 0xEE); }},

    // Malformed headers.
    {"shorter than an ipv4 header", {.flags = SYN}, std::nullopt, [](Bytes& b) { b.resize(19); }},
    {"empty", {.flags = SYN}, std::nullopt, [](Bytes& b) { b.clear(); }},
    {"ipv6 version", {.flags = SYN}, std::nullopt, [](Bytes& b) { b[0] = 0x65; }},
    {"udp protocol", {.flags = SYN}, std::nullopt, [](Bytes& b) { b[9] = 17; }},
    {"ihl below five", {.flags = SYN}, std::nullopt, [](Bytes& b) { b[0] = 0x44; }},
    {"ihl beyond the packet", {.flags = SYN}, std::nullopt, [](Bytes& b) { b[0] = 0x4F; }},
    {"total length beyond the buffer", {.flags = SYN}, std::nullopt, [](Bytes& b) { put16(b, 2, 41); }},
    {"total length too short for tcp", {.flags = SYN}, std::nullopt, [](Bytes& b) { put16(b, 2, 39); }},
    {"truncated tcp header", {.flags = SYN}, std::nullopt, [](Bytes& b) { b.resize(39); }},
    {"data offset too big", {.flags = SYN}, std::nullopt, [](Bytes& b) { b[32] = 0x60; }},
    {"data offset fifteen words", {.flags = SYN, .payload = "short"}, std::nullopt, [](Bytes& b) { b[32] = 0xF0; }},
    {"data offset below five", {.flags = SYN}, std::nullopt, [](Bytes& b) { b[32] = 0x40; }},
    {"data offset exactly fills the segment", {.seq = 7000, .flags = SYN, .payload = "abcd"},
     Expected{SYN | ACK, S, 7001, false}, [](Bytes& b) { b[32] = 0x60; }},
};

class AnswerTable : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerTable, RepliesPerTheResponderRules) {
  const AnswerCase& c = GetParam();
  Bytes request = build_request(c.request);
  // Comes after building, since build_request() would otherwise write correct lengths and offsets
  // over the damage.
  if (c.damage) c.damage(request);

  const auto reply = answer_connectivity_check(request);
  if (!c.reply) {
    EXPECT_FALSE(reply.has_value());
    return;
  }
  ASSERT_TRUE(reply.has_value());
  expect_well_formed_reply(*reply);
  // Replies have no IP options, so TCP starts at byte 20: sequence at 24, acknowledgment at 28,
  // flags at 33.
  EXPECT_EQ(reply->at(33), c.reply->flags);
  EXPECT_EQ(get32(*reply, 24), c.reply->seq);
  EXPECT_EQ(get32(*reply, 28), c.reply->ack);
  // Starts after the two 20-byte headers; a 40-byte reply gives an empty string here.
  const std::string payload(reply->begin() + 40, reply->end());
  EXPECT_EQ(payload, c.reply->carries_response ? std::string(RESPONSE) : std::string());
}

INSTANTIATE_TEST_SUITE_P(Cases, AnswerTable, testing::ValuesIn(ANSWER_CASES),
                         [](const testing::TestParamInfo<AnswerCase>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, and they must be unique, so two cases must not differ in
                             // punctuation alone. The cast is needed because isalnum is undefined
                             // for negative char values.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

TEST(ConnectivityCheck, WholeExchangeOfAWellBehavedClient) {
  // SYN -> SYN+ACK; ACK -> nothing; request -> response with FIN;
  // final ACK -> nothing; the client's FIN (past S + 1) -> bare ACK.
  const std::uint32_t isn = 0xFFFFFFF8;  // wraps during the exchange
  const auto syn_ack = answer_connectivity_check(build_request({.seq = isn, .flags = SYN}));
  ASSERT_TRUE(syn_ack.has_value());
  // The server's SYN takes one sequence number, so the client acknowledges S + 1 from here on.
  const std::uint32_t server_next = get32(*syn_ack, 24) + 1;
  std::uint32_t client_next = get32(*syn_ack, 28);
  EXPECT_EQ(client_next, isn + 1);

  // An acknowledgment without payload gets no reply; answering it would have the two sides
  // acknowledging each other without end.
  EXPECT_FALSE(answer_connectivity_check(build_request({.seq = client_next, .ack = server_next, .flags = ACK})));

  const auto response = answer_connectivity_check(
      build_request({.seq = client_next, .ack = server_next, .flags = ACK | PSH, .payload = GET_COMPLETE}));
  ASSERT_TRUE(response.has_value());
  ASSERT_EQ(response->size(), 97u);
  // Here the sequence passes zero: 0xFFFFFFF9 + 32 gives 25.
  client_next += len(GET_COMPLETE);
  EXPECT_EQ(get32(*response, 28), client_next);
  // Our response text and our FIN each take sequence space.
  const std::uint32_t server_final = get32(*response, 24) + len(std::string(RESPONSE)) + 1;
  EXPECT_EQ(server_final, S + 59);

  EXPECT_FALSE(answer_connectivity_check(build_request({.seq = client_next, .ack = server_final, .flags = ACK})));
  // This FIN acknowledges S + 59, past the response, so the reply is a bare ACK. With S + 1 it
  // would carry a FIN too, as in the table's "fin before our response".
  const auto last = answer_connectivity_check(build_request({.seq = client_next, .ack = server_final, .flags = FIN | ACK}));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->at(33), ACK);
  // The client's FIN takes one number as well: 25 + 1 = 26.
  EXPECT_EQ(get32(*last, 28), client_next + 1);
}

}  // namespace
}  // namespace corvessa
