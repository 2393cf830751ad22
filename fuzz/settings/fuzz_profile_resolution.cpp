// Profile resolution reading and rewriting on arbitrary texts. Input: width
// and height as four little-endian bytes each, then the profile text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "settings/settings.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

std::uint32_t little_endian(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  const std::uint32_t width = little_endian(data);
  const std::uint32_t height = little_endian(data + 4);
  const std::string_view text(reinterpret_cast<const char*>(data + 8), size - 8);

  // The option parser takes any text; what it accepts prints back the same.
  if (const auto parsed = corvessa::parse_resolution(text)) {
    const std::string again = std::to_string(parsed->first) + "x" + std::to_string(parsed->second);
    check(corvessa::parse_resolution(again) == parsed);
  }

  const auto current = corvessa::profile_resolution(text);
  const auto result = corvessa::set_profile_resolution(text, width, height);
  const corvessa::Resolution wanted{width, height};
  if (!current || *current == wanted) {
    check(!result);
    return 0;
  }
  check(result.has_value());
  const std::string& after = *result;
  check(corvessa::profile_resolution(after) == wanted);

  // Only the value between the entry's two quotes changed.
  constexpr std::string_view entry = "graphics_resolution=\"";
  const std::size_t begin = text.find(entry) + entry.size();
  const std::size_t end = text.find('"', begin);
  const std::string value = std::to_string(width) + " x " + std::to_string(height) + " x 32";
  check(after.size() == begin + value.size() + (text.size() - end));
  check(std::string_view(after).substr(0, begin) == text.substr(0, begin));
  check(std::string_view(after).substr(begin, value.size()) == value);
  check(std::string_view(after).substr(begin + value.size()) == text.substr(end));
  // A second run finds nothing left to do.
  check(!corvessa::set_profile_resolution(after, width, height));
  return 0;
}
