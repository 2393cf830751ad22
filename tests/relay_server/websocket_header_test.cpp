/*
 * Checks two halves of WebSocket framing against tables of exact bytes: the header put before a
 * binary payload, and the recognition of a buffer that holds one complete pong. The header cases
 * sit on both sides of each change of length form, and the pong cases mostly differ from a valid
 * frame in a single respect.
 */
#include "relay_server/net/websocket_header.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace corvessa::relay_net {
namespace {

// Cuts the header's buffer down to its first `size` bytes, so a comparison checks the length as
// well as the content.
std::vector<std::uint8_t> bytes_of(const WebSocketHeader& header) {
  return {header.bytes.begin(), header.bytes.begin() + static_cast<std::ptrdiff_t>(header.size)};
}

TEST(WebSocketHeader, EachLengthTakesTheShortestFormAtEveryBoundary) {
  struct Case {
    std::uint64_t payload;
    std::vector<std::uint8_t> header;
  };
  // Lengths are big-endian: 65518 is 0xFFEE, written FF EE. The header grows from 2 to 4 bytes
  // between 125 and 126, and from 4 to 10 between 65535 and 65536.
  const Case cases[] = {
      // FIN|binary, no mask bit, 7-bit length
      {0, {0x82, 0x00}},
      {11, {0x82, 0x0B}},  // an empty Datagram
      {125, {0x82, 0x7D}},
      // 126 marks a 16-bit length
      {126, {0x82, 0x7E, 0x00, 0x7E}},
      {65518, {0x82, 0x7E, 0xFF, 0xEE}},  // the largest Datagram
      {65535, {0x82, 0x7E, 0xFF, 0xFF}},
      // 127 marks a 64-bit length
      {65536, {0x82, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}},
      {0x0102030405060708, {0x82, 0x7F, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bytes_of(binary_frame_header(c.payload)), c.header) << c.payload;
  }
}

TEST(WebSocketHeader, OnlyOneWholeUnmaskedPongIsRecognisedAsAPong) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool pong;
  };
  // 0x8A is FIN with opcode 10, and 0x7D is 125, the longest payload a control frame may have. The
  // resize keeps these two bytes and fills up to 127 in all.
  std::vector<std::uint8_t> longest = {0x8A, 0x7D};
  longest.resize(2 + 125, 0x61);
  // The length 0x007E matches the 126 bytes that follow, so this frame is refused for its length
  // form and not for a wrong size.
  std::vector<std::uint8_t> too_long = {0x8A, 0x7E, 0x00, 0x7E};
  too_long.resize(4 + 126, 0x61);
  const Case cases[] = {
      {"empty pong", {0x8A, 0x00}, true},
      {"pong with payload", {0x8A, 0x03, 'a', 'b', 'c'}, true},
      {"longest pong", longest, true},
      {"payload shorter than its length", {0x8A, 0x03, 'a', 'b'}, false},
      {"payload longer than its length", {0x8A, 0x01, 'a', 'b'}, false},
      {"two pongs", {0x8A, 0x00, 0x8A, 0x00}, false},
      {"masked", {0x8A, 0x80, 0, 0, 0, 0}, false},
      {"not final", {0x0A, 0x00}, false},
      {"reserved bit", {0xCA, 0x00}, false},
      {"ping", {0x89, 0x00}, false},
      {"close", {0x88, 0x02, 0x03, 0xE8}, false},
      {"binary", {0x82, 0x01, 0x05}, false},
      {"16-bit length", too_long, false},
      {"HTTP", {'H', 'T', 'T', 'P', '/', '1', '.', '1'}, false},
      {"one byte", {0x8A}, false},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_whole_pong_frame(c.bytes), c.pong) << c.name;
  }
}

}  // namespace
}  // namespace corvessa::relay_net
