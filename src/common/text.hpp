// Small text helpers shared across modules. All text inside the program is UTF-8;
// conversion to the platform's own form happens at the edges (paths, wide strings).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvessa {

// Paths are built from and shown as UTF-8, whatever the platform's native form.
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

// ASCII blanks, tabs, CR, LF, VT and FF trimmed at both ends.
std::string_view trim_ascii(std::string_view text);

// Comparisons that ignore the case of ASCII letters only, as protocols,
// URL schemes and hex digests want; other bytes must match exactly.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}
constexpr bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equal_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

// Unicode White_Space trimmed at both ends (valid UTF-8 expected).
std::string_view trim_unicode(std::string_view text);

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// The longest start of `text` of at most `max_bytes` that ends on a character
// boundary: a cut inside a character would leave bytes that are not UTF-8.
// A byte at the cut that is not a continuation byte starts a character, so
// stepping back over at most three continuation bytes finds the boundary in
// valid UTF-8. Text without a boundary there (not UTF-8 in the first place)
// is cut at exactly `max_bytes`.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// Decodes the UTF-8 sequence at text[i] and moves i past it. An invalid
// sequence gives nullopt and moves i past its maximal invalid subpart, so a
// caller that shows one U+FFFD for each nullopt replaces exactly the bytes
// the Unicode standard says to (as utf8_lossy does). i < text.size().
std::optional<char32_t> next_utf8_code_point(std::string_view text, std::size_t& i);

// Appends the UTF-8 form of `code_point`, which must be a Unicode scalar
// value (no surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

// The value in lower-case hex digits, without leading zeros ("0" for 0), as
// the escapes \u{...} of shown texts write code points.
void append_lower_hex(std::string& out, std::uint32_t value);

// "+"? then one or more ASCII digits, fitting in the type; nothing else.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

// Bytes as two-digit upper-case hex numbers separated by single blanks.
std::string hex_bytes_spaced(std::span<const std::uint8_t> bytes);

// UTF-8 <-> UTF-16 code units. Invalid input is replaced by U+FFFD.
// A time in seconds as players read it: "15" for 15 s, "0.25" for 250 ms.
std::string seconds_text(std::chrono::milliseconds time);

std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::u16string_view units);

}  // namespace corvessa
