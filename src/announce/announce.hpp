// The game's 432-byte LAN announcement (UDP to 10247): its name fields and
// host address, and the bridge's rewrite of that address.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "packet/packet.hpp"
#include "packet/virtual_lan.hpp"

namespace corvessa {

inline constexpr std::size_t ANNOUNCEMENT_SIZE = 432;

class Announcement {
 public:
  enum class Field { GameName, HostName, MapName };

  // A copy of exactly 432 bytes; any other length gives nothing.
  static std::optional<Announcement> from_bytes(std::span<const std::uint8_t> bytes);

  Ipv4 host_address() const;
  void set_host_address(const Ipv4& address);

  // UTF-16LE up to the first zero unit or the field's end; unpaired
  // surrogates read as U+FFFD. Never fails.
  std::string read_text(Field field) const;
  // Zeroes the field, then writes at most (size/2 - 1) units. Not for MapName.
  void write_text(Field field, std::string_view text);

  std::span<const std::uint8_t, ANNOUNCEMENT_SIZE> bytes() const { return bytes_; }

 private:
  Announcement() = default;
  std::array<std::uint8_t, ANNOUNCEMENT_SIZE> bytes_{};
};

// The payload to forward: a copy with `address` at bytes 412..415 when
// dst_port is 10247 and the payload is exactly 432 bytes, else unchanged.
std::vector<std::uint8_t> stamp_announcement(std::uint16_t dst_port, std::vector<std::uint8_t> payload,
                                             const Ipv4& address);

}  // namespace corvessa
