// Bytes that differ from one position to the next and from one seed to the
// next, so that a frame cut, doubled or swapped on its way shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvessa::testing {

inline std::vector<std::uint8_t> payload(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

}  // namespace corvessa::testing
