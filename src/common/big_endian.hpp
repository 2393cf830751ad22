// Big-endian (network order) integers in byte buffers: the order of every
// wire format the program reads or writes itself (IPv4, UDP and TCP headers,
// relay frames). Exactly 2 or 4 bytes are read or written at the place
// given; the caller has checked that they are there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvessa {

constexpr std::uint16_t load_be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

constexpr std::uint32_t load_be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

constexpr void store_be16(std::uint8_t* p, std::uint16_t value) {
  p[0] = static_cast<std::uint8_t>(value >> 8);
  p[1] = static_cast<std::uint8_t>(value);
}

constexpr void store_be32(std::uint8_t* p, std::uint32_t value) {
  p[0] = static_cast<std::uint8_t>(value >> 24);
  p[1] = static_cast<std::uint8_t>(value >> 16);
  p[2] = static_cast<std::uint8_t>(value >> 8);
  p[3] = static_cast<std::uint8_t>(value);
}

// The same at byte `at` of a span.
constexpr std::uint16_t load_be16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return load_be16(bytes.data() + at);
}

constexpr std::uint32_t load_be32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return load_be32(bytes.data() + at);
}

constexpr void store_be16(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t value) {
  store_be16(bytes.data() + at, value);
}

constexpr void store_be32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) {
  store_be32(bytes.data() + at, value);
}

}  // namespace corvessa
