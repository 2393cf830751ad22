#include "relay_server/websocket_header.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace corvessa {
namespace {

std::vector<std::uint8_t> bytes_of(const WebSocketHeader& header) {
  return {header.bytes.begin(), header.bytes.begin() + static_cast<std::ptrdiff_t>(header.size)};
}

TEST(WebSocketHeader, EachLengthTakesTheShortestFormAtEveryBoundary) {
  struct Case {
    std::uint64_t payload;
    std::vector<std::uint8_t> header;
  };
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

}  // namespace
}  // namespace corvessa
