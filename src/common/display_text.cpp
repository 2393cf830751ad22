#include "common/display_text.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/text.hpp"

namespace corvessa {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Default_Ignorable_Code_Point, all of it, as DerivedCoreProperties.txt of
// Unicode 16.0.0 lists it (the set has not changed since Unicode 14.0), with
// adjacent ranges joined. It holds the bidirectional controls (U+061C,
// U+200E, U+200F, U+202A..U+202E, U+2066..U+2069) and the Hangul fillers
// (U+115F, U+1160, U+3164, U+FFA0) as well. Sorted.
constexpr Range DEFAULT_IGNORABLE[] = {
    {0x00AD, 0x00AD},    // soft hyphen
    {0x034F, 0x034F},    // combining grapheme joiner
    {0x061C, 0x061C},    // Arabic letter mark
    {0x115F, 0x1160},    // Hangul choseong and jungseong fillers
    {0x17B4, 0x17B5},    // Khmer inherent vowels
    {0x180B, 0x180F},    // Mongolian variation selectors and vowel separator
    {0x200B, 0x200F},    // zero-width space, non-joiner, joiner; LRM, RLM
    {0x202A, 0x202E},    // bidirectional embeddings and overrides
    {0x2060, 0x206F},    // word joiner, invisible operators, isolates, deprecated format characters
    {0x3164, 0x3164},    // Hangul filler
    {0xFE00, 0xFE0F},    // variation selectors 1-16
    {0xFEFF, 0xFEFF},    // zero-width no-break space (byte-order mark)
    {0xFFA0, 0xFFA0},    // halfwidth Hangul filler
    {0xFFF0, 0xFFF8},    // unassigned, reserved as ignorable
    {0x1BCA0, 0x1BCA3},  // shorthand format controls
    {0x1D173, 0x1D17A},  // musical symbol format controls
    {0xE0000, 0xE0FFF},  // tags, variation selectors 17-256, and reserved
};

// Format characters (general category Cf) that are not default-ignorable
// but print nothing of their own, or nothing a reader would take for a
// letter: prefixed number signs, the interlinear annotation controls, the
// hieroglyph format controls. In a name they hide between letters as well
// as a zero-width space does. Sorted.
constexpr Range INVISIBLE_FORMAT[] = {
    {0x0600, 0x0605},    // Arabic number signs
    {0x06DD, 0x06DD},    // Arabic end of ayah
    {0x070F, 0x070F},    // Syriac abbreviation mark
    {0x0890, 0x0891},    // Arabic pound and piastre marks above
    {0x08E2, 0x08E2},    // Arabic disputed end of ayah
    {0xFFF9, 0xFFFB},    // interlinear annotation anchor, separator, terminator
    {0x110BD, 0x110BD},  // Kaithi number sign
    {0x110CD, 0x110CD},  // Kaithi number sign above
    {0x13430, 0x1343F},  // Egyptian hieroglyph format controls
};

template <std::size_t N>
bool in_ranges(const Range (&ranges)[N], char32_t cp) {
  for (const Range& range : ranges) {
    if (cp < range.first) return false;  // sorted: nothing further can match
    if (cp <= range.last) return true;
  }
  return false;
}

void append_escape(std::string& out, char32_t cp) {
  switch (cp) {
    case 0: out.append("\\0"); return;
    case '\t': out.append("\\t"); return;
    case '\r': out.append("\\r"); return;
    case '\n': out.append("\\n"); return;
    default:
      out.append("\\u{");
      append_lower_hex(out, cp);
      out.push_back('}');
  }
}

}  // namespace

bool is_escaped_for_display(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;  // C0, DEL, C1
  if (cp == 0x2028 || cp == 0x2029) return true;              // line and paragraph separators
  return in_ranges(DEFAULT_IGNORABLE, cp) || in_ranges(INVISIBLE_FORMAT, cp);
}

std::string display_text(std::string_view text, std::string_view also_escaped) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const auto cp = next_utf8_code_point(text, i);
    if (!cp) {
      out.append("\xEF\xBF\xBD");
    } else if (is_escaped_for_display(*cp) || (*cp < 0x80 && also_escaped.find(static_cast<char>(*cp)) !=
                                                                   std::string_view::npos)) {
      append_escape(out, *cp);
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace corvessa
