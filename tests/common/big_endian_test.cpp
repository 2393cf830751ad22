#include "common/big_endian.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace corvessa {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Usable where a constant is needed, as the header promises.
constexpr std::array<std::uint8_t, 4> CONSTANT_BYTES{0x12, 0x34, 0x56, 0x78};
static_assert(load_be16(CONSTANT_BYTES.data()) == 0x1234);
static_assert(load_be32(CONSTANT_BYTES.data()) == 0x12345678);

TEST(BigEndian, LoadsTheFirstByteAsTheMostSignificant) {
  const struct {
    Bytes bytes;
    std::size_t at;
    std::uint16_t be16;
    std::uint32_t be32;
  } cases[] = {
      {{0x00, 0x01, 0x00, 0x00}, 0, 0x0001, 0x00010000},
      {{0x01, 0x00, 0x00, 0x00}, 0, 0x0100, 0x01000000},
      // Bytes with the top bit set must not sign-extend into the result.
      {{0xFF, 0xFE, 0xFD, 0xFC}, 0, 0xFFFE, 0xFFFEFDFC},
      {{0x80, 0x00, 0x00, 0x01}, 0, 0x8000, 0x80000001},
      // At an offset, the bytes before it play no part.
      {{0xAA, 0xDE, 0xAD, 0xBE, 0xEF}, 1, 0xDEAD, 0xDEADBEEF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "case with be32 " << std::hex << c.be32);
    EXPECT_EQ(load_be16(c.bytes, c.at), c.be16);
    EXPECT_EQ(load_be32(c.bytes, c.at), c.be32);
    EXPECT_EQ(load_be16(c.bytes.data() + c.at), c.be16);
    EXPECT_EQ(load_be32(c.bytes.data() + c.at), c.be32);
  }
}

TEST(BigEndian, StoresExactlyItsBytesInNetworkOrder) {
  // The buffer is filled with a marker, so a write that strays past its two
  // or four bytes, or starts early, shows.
  const struct {
    std::uint32_t value;
    Bytes be16;  // the low 16 bits of value, stored at 1
    Bytes be32;  // value, stored at 1
  } cases[] = {
      {0x00000001, {0x55, 0x00, 0x01, 0x55, 0x55, 0x55}, {0x55, 0x00, 0x00, 0x00, 0x01, 0x55}},
      {0x12345678, {0x55, 0x56, 0x78, 0x55, 0x55, 0x55}, {0x55, 0x12, 0x34, 0x56, 0x78, 0x55}},
      {0xFFFEFDFC, {0x55, 0xFD, 0xFC, 0x55, 0x55, 0x55}, {0x55, 0xFF, 0xFE, 0xFD, 0xFC, 0x55}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.value);
    const auto low = static_cast<std::uint16_t>(c.value);
    Bytes buffer(6, 0x55);
    store_be16(buffer, 1, low);
    EXPECT_EQ(buffer, c.be16);
    buffer.assign(6, 0x55);
    store_be16(buffer.data() + 1, low);
    EXPECT_EQ(buffer, c.be16);
    buffer.assign(6, 0x55);
    store_be32(buffer, 1, c.value);
    EXPECT_EQ(buffer, c.be32);
    buffer.assign(6, 0x55);
    store_be32(buffer.data() + 1, c.value);
    EXPECT_EQ(buffer, c.be32);
    EXPECT_EQ(load_be32(buffer, 1), c.value);
  }
}

}  // namespace
}  // namespace corvessa
