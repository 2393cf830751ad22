#include "announce/announce.hpp"

#include <algorithm>
#include <cstddef>

#include "common/text.hpp"

namespace corvessa {
namespace {

constexpr std::size_t HOST_ADDRESS_OFFSET = 412;

struct FieldRange {
  std::size_t start;
  std::size_t end;
};

// Where the game keeps each name; the bytes between them are not ours to touch.
constexpr FieldRange range_of(Announcement::Field field) {
  switch (field) {
    case Announcement::Field::GameName: return {0, 96};
    case Announcement::Field::HostName: return {102, 144};
    case Announcement::Field::MapName: return {144, 400};
  }
  return {0, 0};
}

}  // namespace

std::optional<Announcement> Announcement::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != ANNOUNCEMENT_SIZE) return std::nullopt;
  Announcement announcement;
  std::copy(bytes.begin(), bytes.end(), announcement.bytes_.begin());
  return announcement;
}

Ipv4 Announcement::host_address() const {
  Ipv4 address{};
  std::copy_n(bytes_.begin() + HOST_ADDRESS_OFFSET, address.size(), address.begin());
  return address;
}

void Announcement::set_host_address(const Ipv4& address) {
  std::copy(address.begin(), address.end(), bytes_.begin() + HOST_ADDRESS_OFFSET);
}

std::string Announcement::read_text(Field field) const {
  const FieldRange range = range_of(field);
  std::u16string units;
  for (std::size_t i = range.start; i + 1 < range.end; i += 2) {
    const auto unit = static_cast<char16_t>(bytes_[i] | (bytes_[i + 1] << 8));
    if (unit == 0) break;
    units.push_back(unit);
  }
  // Names typed on other machines can hold anything; a broken surrogate shows
  // as U+FFFD rather than making the whole announcement unreadable.
  return utf16_to_utf8(units);
}

void Announcement::write_text(Field field, std::string_view text) {
  const FieldRange range = range_of(field);
  std::fill(bytes_.begin() + range.start, bytes_.begin() + range.end, std::uint8_t{0});
  // One unit is always left zero, so the game finds the end of the name even
  // when the text fills the field.
  const std::u16string units = utf8_to_utf16(text);
  const std::size_t count = std::min(units.size(), (range.end - range.start) / 2 - 1);
  for (std::size_t k = 0; k < count; ++k) {
    bytes_[range.start + 2 * k] = static_cast<std::uint8_t>(units[k] & 0xFF);
    bytes_[range.start + 2 * k + 1] = static_cast<std::uint8_t>(units[k] >> 8);
  }
}

std::vector<std::uint8_t> stamp_announcement(std::uint16_t dst_port, std::vector<std::uint8_t> payload,
                                             const Ipv4& address) {
  // Only the exact record is an announcement; other traffic on the same port
  // must reach the peers byte for byte.
  if (dst_port != ANNOUNCEMENT_PORT || payload.size() != ANNOUNCEMENT_SIZE) return payload;
  // The payload is our own copy (taken by value), so the game's buffer stays as sent.
  std::copy(address.begin(), address.end(), payload.begin() + HOST_ADDRESS_OFFSET);
  return payload;
}

}  // namespace corvessa
