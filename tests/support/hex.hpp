// Bytes written as a hex dump ("01 00 7A" -> {0x01, 0x00, 0x7A}), so that
// golden packets and frames in tests read like the captures they come from.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace corvessa::testing {

inline std::vector<std::uint8_t> hex(const std::string& text) {
  std::vector<std::uint8_t> out;
  std::istringstream in(text);
  std::string byte;
  while (in >> byte) out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
  return out;
}

}  // namespace corvessa::testing
