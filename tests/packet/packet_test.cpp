/*
 * Tests how IPv4/UDP packets are built, parsed and described, together with the checksum and
 * address helpers beneath. The table tests for parsing patch single bytes of GOLDEN, a packet
 * written out by hand, and state what must come back. The build tests go the other way:
 * expect_valid_packet takes the finished bytes apart and checks both checksums with reference_sum,
 * so an error in the library's own routine cannot confirm itself. That routine is also compared
 * with reference_sum on random data. The random generators have fixed seeds, so a failure repeats
 * on the next run.
 */
#include "packet/packet.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/hex.hpp"

namespace corvessa {
namespace {

using Bytes = std::vector<std::uint8_t>;

using testing::hex;

// Takes the characters without a terminating zero, so "abc" gives exactly three bytes.
Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Reads a 16-bit field with the high byte first, as the headers store it: 17 E0 is 0x17 * 256 +
// 0xE0 = 6112. An offset past the end makes at() throw, which gtest reports as a failure.
std::uint16_t u16_at(const Bytes& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes.at(at) << 8 | bytes.at(at + 1));
}

// A second checksum, written differently from the library's on purpose:
// ones' complement addition is addition modulo 0xFFFF, so weigh every byte by
// its place in its word, add everything up in 64 bits and take one remainder.
// In ones' complement 0xFFFF and 0 are both zero; a non-empty sum that is a
// multiple of 0xFFFF is reported as 0xFFFF, the way folding leaves it.
std::uint16_t reference_sum(const Bytes& bytes) {
  std::uint64_t total = 0;
  // Even offsets are the high bytes of their words, so an odd last byte counts as if a zero byte
  // followed it.
  for (std::size_t i = 0; i < bytes.size(); ++i) total += (i % 2 == 0) ? std::uint64_t{bytes[i]} * 256 : bytes[i];
  // For FF FF 00 01 the total is 65535 + 1 = 65536, and the remainder is 1, the same as folding
  // the carry back in.
  const auto r = static_cast<std::uint16_t>(total % 0xFFFF);
  // FF FF leaves remainder 0 with a total of 65535 and becomes 0xFFFF. Empty or all-zero input has
  // a total of 0 and stays 0.
  return (r == 0 && total != 0) ? 0xFFFF : r;
}

// The bytes the UDP checksum covers: pseudo-header, then the UDP segment.
Bytes udp_checked_bytes(const Bytes& packet) {
  // The low four bits of the first byte count 32-bit words, so 0x45 means a header of 5 * 4 = 20
  // bytes.
  const std::size_t h = std::size_t{4} * (packet[0] & 0x0F);
  const std::uint16_t udp_length = u16_at(packet, h + 4);
  // Bytes 12 to 19 are the source and destination addresses. With a zero byte, the protocol number
  // and the UDP length they make up the 12-byte pseudo-header.
  Bytes out(packet.begin() + 12, packet.begin() + 20);
  out.push_back(0);
  out.push_back(17);
  out.push_back(static_cast<std::uint8_t>(udp_length >> 8));
  out.push_back(static_cast<std::uint8_t>(udp_length));
  // The segment is copied with its stored checksum, so a correct packet sums to 0xFFFF. The packet
  // must really hold h + udp_length bytes, since these iterators are not checked.
  out.insert(out.end(), packet.begin() + static_cast<std::ptrdiff_t>(h),
             packet.begin() + static_cast<std::ptrdiff_t>(h + udp_length));
  return out;
}

// The source and destination inside GOLDEN. Changing either one also means changing the address
// bytes and both checksums there.
const Ipv4 A3{10, 77, 0, 3};
const Ipv4 A2{10, 77, 0, 2};

// The three bytes "abc" from 10.77.0.3:6112 to 10.77.0.2:6112.
const char* const GOLDEN =
    "45 00 00 1F"    // version/IHL, TOS, total length 31
    " 00 00 40 00"   // identification, DF
    " 40 11 26 30"   // TTL 64, UDP, header checksum
    " 0A 4D 00 03"   // source
    " 0A 4D 00 02"   // destination
    " 17 E0 17 E0"   // ports 6112 -> 6112
    " 00 0B F7 16"   // UDP length 11, checksum
    " 61 62 63";     // payload

// ------------------------------------------------------------ golden packet

TEST(PacketGolden, BuildsByteForByte) {
  const auto built = build_udp_packet(UdpPacket{A3, A2, 6112, 6112, text_bytes("abc")});
  ASSERT_TRUE(built.has_value());
  const Bytes expected = hex(GOLDEN);
  // Has to be an ASSERT: the loop below indexes the built packet by the expected length and would
  // read past the end of a shorter one.
  ASSERT_EQ(built->size(), 31u);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ((*built)[i], expected[i]) << "byte " << i;
}

// The reverse of the test above: the same bytes must give back the fields they were built from.
TEST(PacketGolden, ParsesAndDescribes) {
  const Bytes golden = hex(GOLDEN);
  const auto parsed = parse_udp_packet(golden);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->src, A3);
  EXPECT_EQ(parsed->dst, A2);
  EXPECT_EQ(parsed->src_port, 6112);
  EXPECT_EQ(parsed->dst_port, 6112);
  EXPECT_EQ(parsed->payload, text_bytes("abc"));
  EXPECT_EQ(describe_packet(golden), "IPv4 proto 17 10.77.0.3 -> 10.77.0.2, 31 bytes");
}

// ------------------------------------------------------------ parsing

struct ParseCase {
  const char* name;
  std::function<void(Bytes&)> change;  // applied to the golden packet
  std::optional<Bytes> payload;        // nullopt: must not parse
};

// Offsets used by the edits: 0 version and header length, 2 and 3 total length, 6 and 7 flags and
// fragment offset, 9 protocol, 24 and 25 UDP length. The checksums are not repaired after an edit.
// That works because the parser accepts wrong checksums, as two rows show, so a refusal comes from
// the edited field. The limits are tight: a total length of 27 is one below 20 + 8, and a UDP
// length of 12 needs 32 bytes where the total length allows 31.
TEST(PacketParse, Table) {
  const Bytes abc = text_bytes("abc");
  const std::vector<ParseCase> cases = {
      {"unchanged", [](Bytes&) {}, abc},
      {"Don't Fragment only", [](Bytes& p) { p[6] = 0x40; }, abc},
      {"no flags", [](Bytes& p) { p[6] = 0x00; }, abc},
      {"reserved bit", [](Bytes& p) { p[6] = 0x80; }, abc},
      {"More Fragments", [](Bytes& p) { p[6] = 0x20; }, std::nullopt},
      {"More Fragments with DF", [](Bytes& p) { p[6] = 0x60; }, std::nullopt},
      {"fragment offset 1", [](Bytes& p) { p[7] = 0x01; }, std::nullopt},
      {"fragment offset high bit", [](Bytes& p) { p[6] = 0x50; }, std::nullopt},
      {"protocol TCP", [](Bytes& p) { p[9] = 6; }, std::nullopt},
      {"protocol ICMP", [](Bytes& p) { p[9] = 1; }, std::nullopt},
      {"version 6", [](Bytes& p) { p[0] = 0x65; }, std::nullopt},
      {"version 5", [](Bytes& p) { p[0] = 0x55; }, std::nullopt},
      {"header length 16", [](Bytes& p) { p[0] = 0x44; }, std::nullopt},
      {"header length 0", [](Bytes& p) { p[0] = 0x40; }, std::nullopt},
      {"header length 60 in a 31-byte packet", [](Bytes& p) { p[0] = 0x4F; }, std::nullopt},
      {"19 bytes", [](Bytes& p) { p.resize(19); }, std::nullopt},
      {"empty", [](Bytes& p) { p.clear(); }, std::nullopt},
      {"cut inside the UDP header", [](Bytes& p) { p.resize(24); }, std::nullopt},
      {"total length above buffer", [](Bytes& p) { p[3] = 32; }, std::nullopt},
      {"total length 65535", [](Bytes& p) { p[2] = 0xFF; p[3] = 0xFF; }, std::nullopt},
      {"total length below header + 8", [](Bytes& p) { p[3] = 27; }, std::nullopt},
      {"total length 0", [](Bytes& p) { p[3] = 0; }, std::nullopt},
      {"UDP length 7", [](Bytes& p) { p[25] = 7; }, std::nullopt},
      {"UDP length 0", [](Bytes& p) { p[25] = 0; }, std::nullopt},
      {"UDP length beyond total length", [](Bytes& p) { p[25] = 12; }, std::nullopt},
      {"UDP length beyond total length, buffer long enough",
       [](Bytes& p) { p[25] = 12; p.push_back(0x64); }, std::nullopt},
      {"UDP length below total length: rest ignored", [](Bytes& p) { p[25] = 9; }, text_bytes("a")},
      {"UDP length 8", [](Bytes& p) { p[25] = 8; }, Bytes{}},
      {"total length below buffer: trailing bytes ignored",
       [](Bytes& p) { p.insert(p.end(), {0xDE, 0xAD, 0xBE}); }, abc},
      {"wrong header checksum", [](Bytes& p) { p[10] ^= 0xFF; }, abc},
      {"wrong UDP checksum", [](Bytes& p) { p[26] = 0; p[27] = 0; }, abc},
      {"other TTL, TOS and identification", [](Bytes& p) { p[1] = 0xB8; p[4] = 0x12; p[8] = 1; }, abc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a new copy, so edits do not add up from row to row.
    Bytes packet = hex(GOLDEN);
    c.change(packet);
    const auto parsed = parse_udp_packet(packet);
    // An ASSERT, because the comparison below dereferences both optionals. Once it has passed,
    // either both hold a value or neither does.
    ASSERT_EQ(parsed.has_value(), c.payload.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->payload, *c.payload);
    EXPECT_EQ(parsed->src, A3);
    EXPECT_EQ(parsed->dst, A2);
    EXPECT_EQ(parsed->src_port, 6112);
    EXPECT_EQ(parsed->dst_port, 6112);
  }
}

// The header reader on its own: it answers for any protocol and for
// fragments, which the UDP parser and the check responder then judge.
TEST(PacketParse, Ipv4HeaderFields) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    std::optional<Ipv4Header> header;
  };
  const Ipv4Header golden{20, 31, 17, false, A3, A2};
  // Copies the golden header, applies one edit and wraps the result, so that a row names only the
  // field it expects to differ. The golden header itself stays unchanged.
  const auto with = [&](auto edit) {
    Ipv4Header header = golden;
    edit(header);
    return std::optional<Ipv4Header>(header);
  };
  // The header length must fit into the total length: 0x46 gives 24 of 31 bytes and is read, 0x4F
  // gives 60 and is refused. A total length of 20 is accepted here, although it leaves no room for
  // a UDP header.
  const std::vector<Case> cases = {
      {"unchanged", [](Bytes&) {}, golden},
      {"TCP", [](Bytes& p) { p[9] = 6; }, with([](Ipv4Header& h) { h.protocol = 6; })},
      {"More Fragments", [](Bytes& p) { p[6] = 0x20; }, with([](Ipv4Header& h) { h.fragment = true; })},
      {"fragment offset 1", [](Bytes& p) { p[7] = 0x01; }, with([](Ipv4Header& h) { h.fragment = true; })},
      {"header only", [](Bytes& p) { p[3] = 20; }, with([](Ipv4Header& h) { h.total_length = 20; })},
      {"trailing bytes", [](Bytes& p) { p.push_back(0); }, golden},
      {"options", [](Bytes& p) { p[0] = 0x46; }, with([](Ipv4Header& h) { h.header_length = 24; })},
      {"total length below header", [](Bytes& p) { p[3] = 19; }, std::nullopt},
      {"total length above buffer", [](Bytes& p) { p[3] = 32; }, std::nullopt},
      {"header longer than total length", [](Bytes& p) { p[0] = 0x4F; }, std::nullopt},
      {"header length 16", [](Bytes& p) { p[0] = 0x44; }, std::nullopt},
      {"version 6", [](Bytes& p) { p[0] = 0x65; }, std::nullopt},
      {"19 bytes", [](Bytes& p) { p.resize(19); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes packet = hex(GOLDEN);
    c.change(packet);
    const auto header = parse_ipv4_header(packet);
    ASSERT_EQ(header.has_value(), c.header.has_value());
    if (!header) continue;
    EXPECT_EQ(header->header_length, c.header->header_length);
    EXPECT_EQ(header->total_length, c.header->total_length);
    EXPECT_EQ(header->protocol, c.header->protocol);
    EXPECT_EQ(header->fragment, c.header->fragment);
    EXPECT_EQ(header->src, c.header->src);
    EXPECT_EQ(header->dst, c.header->dst);
  }
}

TEST(PacketParse, SmallestPacketHasAnEmptyPayload) {
  // The total length 0x1C is 28, just the two headers. Both checksum fields are zero, which the
  // parser accepts.
  const Bytes packet = hex(
      "45 00 00 1C  00 00 40 00  40 11 00 00  01 02 03 04  05 06 07 08"
      " 00 35 C0 01  00 08 00 00");  // ports 53 -> 49153, UDP length 8
  const auto parsed = parse_udp_packet(packet);
  ASSERT_TRUE(parsed.has_value());
  // The extra parentheses keep the preprocessor from splitting the macro argument at the commas
  // inside the braces.
  EXPECT_EQ(*parsed, (UdpPacket{{1, 2, 3, 4}, {5, 6, 7, 8}, 53, 49153, {}}));
}

TEST(PacketParse, OptionsAreSkipped) {
  // 0x46 gives a header of 24 bytes, and 24 + 11 makes the total length 0x23 = 35. A parser that
  // assumed 20 bytes would take the option bytes 01 01 01 00 for the ports.
  const Bytes packet = hex(
      "46 00 00 23  00 00 40 00  40 11 00 00  0A 4D 00 03  0A 4D 00 02"
      " 01 01 01 00"               // four option bytes (NOP, NOP, NOP, end)
      " 27 07 17 E0  00 0B 00 00"  // ports 9991 -> 6112, UDP length 11
      " 78 79 7A");
  const auto parsed = parse_udp_packet(packet);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, (UdpPacket{A3, A2, 9991, 6112, text_bytes("xyz")}));
}

TEST(PacketParse, LongestHeaderIsSkipped) {
  // 0x4F is the largest header length, 15 * 4 = 60 bytes. With 9 bytes of UDP the total is 69, or
  // 0x45.
  Bytes packet = hex("4F 00 00 45  00 00 00 00  40 11 00 00  0A 4D 00 03  0A 4D 00 02");
  packet.resize(60, 0x01);  // 40 option bytes
  const Bytes udp = hex("00 01 00 02  00 09 00 00  2A");
  packet.insert(packet.end(), udp.begin(), udp.end());
  ASSERT_EQ(packet.size(), 0x45u);
  const auto parsed = parse_udp_packet(packet);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, (UdpPacket{A3, A2, 1, 2, {42}}));
}

// ------------------------------------------------------------ building

void expect_valid_packet(const Bytes& packet, const UdpPacket& from) {
  const std::size_t n = from.payload.size();
  // The 28 bytes are 20 of IPv4 header and 8 of UDP header. A failure here leaves only this
  // helper, before the fixed offsets below are read; the calling test goes on.
  ASSERT_EQ(packet.size(), n + 28);
  EXPECT_EQ(packet[0], 0x45);
  EXPECT_EQ(packet[1], 0);
  EXPECT_EQ(u16_at(packet, 2), n + 28) << "total length";
  EXPECT_EQ(u16_at(packet, 4), 0) << "identification";
  EXPECT_EQ(u16_at(packet, 6), 0x4000) << "flags";
  EXPECT_EQ(packet[8], 64);
  EXPECT_EQ(packet[9], 17);
  EXPECT_EQ(u16_at(packet, 20), from.src_port);
  EXPECT_EQ(u16_at(packet, 22), from.dst_port);
  EXPECT_EQ(u16_at(packet, 24), n + 8) << "UDP length";
  EXPECT_TRUE(std::equal(from.payload.begin(), from.payload.end(), packet.begin() + 28));
  // A receiver sums the whole header, checksum included, and expects all ones.
  EXPECT_EQ(reference_sum(Bytes(packet.begin(), packet.begin() + 20)), 0xFFFF) << "IPv4 header checksum";
  // The stored checksum is the complement of the sum over everything else, so both together give
  // all ones. In GOLDEN the rest sums to 0x08E9, and 0x08E9 + 0xF716 = 0xFFFF.
  EXPECT_EQ(reference_sum(udp_checked_bytes(packet)), 0xFFFF) << "UDP checksum";
  EXPECT_NE(u16_at(packet, 26), 0) << "0 would mean no checksum";
}

TEST(PacketBuild, ChecksumsAndFieldsForManySizes) {
  std::mt19937 random(6112);
  // Covers the empty payload, odd and even lengths, and the largest payload allowed.
  const std::vector<std::size_t> sizes = {0, 1, 2, 3, 100, 432, 1471, 1472, 9001, MAX_UDP_PAYLOAD};
  for (const std::size_t n : sizes) {
    SCOPED_TRACE("payload of " + std::to_string(n) + " bytes");
    UdpPacket packet{{192, 168, 255, 254}, {10, 77, 0, 255}, 10247, 65535, Bytes(n)};
    for (auto& b : packet.payload) b = static_cast<std::uint8_t>(random());
    const auto built = build_udp_packet(packet);
    ASSERT_TRUE(built.has_value());
    expect_valid_packet(*built, packet);
    // Parsing the result must return the very packet that went in, so builder and parser have to
    // agree on every field.
    const auto parsed = parse_udp_packet(*built);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, packet);
  }
}

TEST(PacketBuild, AllOnesPayloadsStillGetValidChecksums) {
  // Carries pile up fastest with 0xFF bytes; an odd length also tests the
  // padding of the last byte.
  for (const std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{4095}, MAX_UDP_PAYLOAD}) {
    SCOPED_TRACE(n);
    // Addresses and ports are all ones as well. In the UDP sum only the protocol, the two copies
    // of the length and a padded last byte differ from 0xFFFF.
    const UdpPacket packet{{255, 255, 255, 255}, {255, 255, 255, 255}, 65535, 65535, Bytes(n, 0xFF)};
    const auto built = build_udp_packet(packet);
    ASSERT_TRUE(built.has_value());
    expect_valid_packet(*built, packet);
  }
}

TEST(PacketBuild, ComputedZeroChecksumIsSentAsAllOnes) {
  // Two payload bytes chosen so that the folded sum comes to 0xFFFF: first
  // sum everything with the payload word zero, then make the payload word the
  // ones' complement of that.
  UdpPacket packet{A3, A2, 6112, 10247, {0, 0}};
  // Starts from GOLDEN because its addresses and source port match the packet under test. The
  // total length and header checksum may stay stale, as udp_checked_bytes does not read them.
  Bytes probe = hex(GOLDEN);
  probe.resize(30);
  probe[25] = 10;                                        // UDP length 8 + 2
  probe[22] = 0x28, probe[23] = 0x07;                    // destination port 10247
  probe[26] = probe[27] = probe[28] = probe[29] = 0;     // checksum and payload zero
  const std::uint16_t partial = reference_sum(udp_checked_bytes(probe));
  // The partial sum is 0x54AB, so the payload word becomes 0xAB54, and the two add up to 0xFFFF.
  const auto word = static_cast<std::uint16_t>(0xFFFF - partial);
  packet.payload = {static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
  probe[28] = packet.payload[0], probe[29] = packet.payload[1];
  ASSERT_EQ(reference_sum(udp_checked_bytes(probe)), 0xFFFF) << "the fixture must hit the all-ones sum";

  const auto built = build_udp_packet(packet);
  ASSERT_TRUE(built.has_value());
  // The complement of 0xFFFF is 0, which in UDP over IPv4 means that no checksum was sent. 0xFFFF
  // stands for the same number in ones' complement, so the receiver's sum still comes out as all
  // ones.
  EXPECT_EQ(u16_at(*built, 26), 0xFFFF);
  expect_valid_packet(*built, packet);
}

TEST(PacketBuild, RefusesPayloadsThatDoNotFit) {
  EXPECT_TRUE(build_udp_packet(UdpPacket{A3, A2, 1, 1, Bytes(MAX_UDP_PAYLOAD)}).has_value());
  EXPECT_FALSE(build_udp_packet(UdpPacket{A3, A2, 1, 1, Bytes(MAX_UDP_PAYLOAD + 1)}).has_value());
  // 65536 would become 0 if it were cut to 16 bits before the check, and would then seem to fit.
  EXPECT_FALSE(build_udp_packet(UdpPacket{A3, A2, 1, 1, Bytes(65536)}).has_value());
}

TEST(PacketBuild, HeaderForTcpAnswers) {
  Bytes header(20, 0xEE);  // the writer must not depend on a zeroed buffer
  // The total length of 40 is only written into the header; no payload has to exist behind it. The
  // span type fixes the size at compile time, so the buffer must provide exactly that many bytes.
  write_ipv4_header(std::span<std::uint8_t, IPV4_HEADER_SIZE>(header.data(), 20), 40, 6, {203, 0, 113, 80}, A3);
  EXPECT_EQ(header, hex("45 00 00 28  00 00 40 00  40 06 F4 2F  CB 00 71 50  0A 4D 00 03"));
  EXPECT_EQ(reference_sum(header), 0xFFFF);
}

// ------------------------------------------------------------ checksum routine

TEST(PacketChecksum, KnownSums) {
  struct Case {
    const char* bytes;
    std::uint16_t sum;       // folded ones' complement sum
    std::uint16_t checksum;  // its complement
  };
  // For FF FF 00 01 the words add up to 0x10000; the carry goes back in at the bottom and leaves
  // 0x0001, whose complement is 0xFFFE.
  const std::vector<Case> cases = {
      {"", 0x0000, 0xFFFF},
      {"01", 0x0100, 0xFEFF},                      // odd byte is the high byte
      {"00 01 F2 03 F4 F5 F6 F7", 0xDDF2, 0x220D},  // the worked example of RFC 1071
      {"FF FF", 0xFFFF, 0x0000},
      {"FF FF 00 01", 0x0001, 0xFFFE},              // end-around carry
      {"80 00 80 00", 0x0001, 0xFFFE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const Bytes bytes = hex(c.bytes);
    EXPECT_EQ(checksum_add(bytes) & 0xFFFF, c.sum);
    EXPECT_EQ(checksum_finish(checksum_add(bytes)), c.checksum);
  }
}

// Checks random buffers in two ways: the sum against reference_sum, and a sum taken in two parts
// against the one taken in a single call.
TEST(PacketChecksum, AgreesWithTheReferenceAndChains) {
  std::mt19937 random(10247);
  for (int round = 0; round < 200; ++round) {
    Bytes bytes(random() % 3000);
    // Extra 0xFF bytes make carries more frequent than evenly spread values would.
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random() % 4 == 0 ? 0xFF : random());
    const std::uint16_t expected = reference_sum(bytes);
    const std::uint32_t whole = checksum_add(bytes);
    // Zero and all ones are the same number in ones' complement.
    EXPECT_EQ(whole == 0 ? 0xFFFF : whole, expected == 0 ? 0xFFFF : expected) << bytes.size() << " bytes";
    // Rounded down to an even offset, because an odd split would swap high and low bytes in the
    // second part. Seven bytes split into 2 and 5; fewer than four leave the first part empty.
    const std::size_t split = (bytes.size() / 2) & ~std::size_t{1};
    const std::span<const std::uint8_t> all(bytes);
    // The sum of the first part is passed in as the starting value for the second.
    EXPECT_EQ(checksum_finish(checksum_add(all.subspan(split), checksum_add(all.first(split)))),
              checksum_finish(whole));
  }
}

// ------------------------------------------------------------ describing

TEST(PacketDescribe, Table) {
  Bytes ipv6(40, 0);
  ipv6[0] = 0x60;
  Bytes tcp = hex("45 00 00 14  00 00 40 00  40 06 00 00  C0 A8 01 02  FF FF FF FF");
  Bytes odd_header = tcp;
  odd_header[0] = 0x4F;  // header length beyond the buffer: described from the fixed fields anyway
  struct Case {
    const char* name;
    Bytes bytes;
    std::string text;
  };
  // The high four bits of the first byte select the wording. One byte is enough to report IPv6,
  // while IPv4 needs 20, since the destination address ends at offset 19. Other versions and
  // shorter IPv4 data are unknown.
  const std::vector<Case> cases = {
      {"empty", {}, "unknown, 0 bytes"},
      {"IPv6", ipv6, "IPv6, 40 bytes"},
      {"IPv6 first byte only", {0x6F}, "IPv6, 1 bytes"},
      {"IPv4 of 10 bytes", Bytes(10, 0x45), "unknown, 10 bytes"},
      {"IPv4 of 19 bytes", Bytes(tcp.begin(), tcp.end() - 1), "unknown, 19 bytes"},
      {"IPv4 TCP header only", tcp, "IPv4 proto 6 192.168.1.2 -> 255.255.255.255, 20 bytes"},
      {"IPv4 with bad header length", odd_header, "IPv4 proto 6 192.168.1.2 -> 255.255.255.255, 20 bytes"},
      {"golden UDP", hex(GOLDEN), "IPv4 proto 17 10.77.0.3 -> 10.77.0.2, 31 bytes"},
      {"version 0", Bytes(28, 0x00), "unknown, 28 bytes"},
      {"version 15", Bytes(28, 0xF5), "unknown, 28 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe_packet(c.bytes), c.text);
  }
}

// ------------------------------------------------------------ addresses

// Addresses that are build settings are read while the program is built.
static_assert(parse_ipv4("10.77.0.1") == Ipv4{10, 77, 0, 1});
// A leading zero is refused rather than interpreted, since some address readers take 010 as octal
// 8. Being a static_assert, a change in this behaviour stops the build.
static_assert(!parse_ipv4("010.77.0.1").has_value());

// An address needs exactly four decimal parts from 0 to 255, with no signs, blanks or leading
// zeros; a single 0 is fine. Addresses that parse are also formatted again and must give the same
// text.
TEST(PacketAddress, FormatAndParse) {
  const std::vector<std::pair<std::string, std::optional<Ipv4>>> cases = {
      {"10.77.0.3", Ipv4{10, 77, 0, 3}},
      {"0.0.0.0", Ipv4{0, 0, 0, 0}},
      {"255.255.255.255", Ipv4{255, 255, 255, 255}},
      {"203.0.113.80", Ipv4{203, 0, 113, 80}},
      {"256.0.0.1", std::nullopt},
      {"1.2.3.999", std::nullopt},
      {"1234.1.1.1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1..3.4", std::nullopt},
      {".1.2.3", std::nullopt},
      {"1.2.3.", std::nullopt},
      {"", std::nullopt},
      {"+1.2.3.4", std::nullopt},
      {"1.+2.3.4", std::nullopt},
      {"1.2.3.-4", std::nullopt},
      {"01.2.3.4", std::nullopt},
      {"1.2.3.00", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"1.2.3.4\n", std::nullopt},
      {"a.b.c.d", std::nullopt},
      {"0x1.2.3.4", std::nullopt},
  };
  for (const auto& [text, address] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_ipv4(text), address);
    if (address) {
      EXPECT_EQ(format_ipv4(*address), text);
    }
  }
}

}  // namespace
}  // namespace corvessa
