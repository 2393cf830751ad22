/*
 * Converts, trims and checks text, mostly by walking it one code point at a time.
 * next_utf8_code_point is the shared decoder: the lossy copy, the validity check, the Unicode trim
 * and the conversion to UTF-16 loop on it, and they end because it moves the index forward even on
 * bad input. append_utf8 is the writing side. The trimming and prefix functions return views into
 * the caller's buffer, which must outlive them.
 */
#include "common/text.hpp"

#include <array>

namespace corvessa {

std::optional<char32_t> next_utf8_code_point(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t need;
  char32_t cp;
  // These bounds apply to the second byte only. Narrowing them refuses overlong forms after 0xE0
  // and 0xF0, and values above U+10FFFF after 0xF4.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1; cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2; cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3; cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes land here, as do 0xC0 and 0xC1, which could only start overlong
    // forms.
    ++i;
    return std::nullopt;
  }
  std::size_t k = i + 1;
  for (std::size_t n = 0; n < need; ++n, ++k) {
    if (k >= text.size()) { i = k; return std::nullopt; }
    const unsigned char b = byte(k);
    const unsigned char l = n == 0 ? lo : 0x80, h = n == 0 ? hi : 0xBF;
    // The offending byte is not consumed, since it may start a character itself: in E2 82 41, i
    // stops at 41, which is decoded next.
    if (b < l || b > h) { i = k; return std::nullopt; }
    // For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  i = k;
  return cp;
}

void append_lower_hex(std::string& out, std::uint32_t value) {
  char digits[8];
  int n = 0;
  // Digits come out lowest first and are pushed in reverse below. The body runs once even for 0,
  // and eight places hold any 32-bit value.
  do {
    digits[n++] = "0123456789abcdef"[value & 0xF];
    value >>= 4;
  } while (value != 0);
  while (n > 0) out.push_back(digits[--n]);
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::filesystem::path path_from_utf8(std::string_view text) {
  // The char8_t string tells the path its input is UTF-8; plain char would be read in the
  // platform's narrow encoding.
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  // Leading: decode forwards.
  while (begin < end) {
    std::size_t next = begin;
    const auto cp = next_utf8_code_point(text, next);
    if (!cp || !is_unicode_space(*cp)) break;
    begin = next;
  }
  // Trailing: step back to the start of the last sequence, decode it.
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    std::size_t next = start;
    const auto cp = next_utf8_code_point(text, next);
    // The sequence must end exactly at end. For 20 80, the step back reaches the blank, but
    // decoding it stops one byte short, so the stray byte and the blank both stay.
    if (!cp || next != end || !is_unicode_space(*cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t start = i;
    if (const auto cp = next_utf8_code_point(bytes, i)) {
      // Valid sequences are copied as they stand, so valid input comes back unchanged.
      out.append(bytes.substr(start, i - start));
    } else {
      out.append("\xEF\xBF\xBD");
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (!next_utf8_code_point(bytes, i)) return false;
  }
  return true;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  // Returning here also keeps text[cut] in range below, as the text is then longer than max_bytes.
  if (text.size() <= max_bytes) return text;
  const auto is_continuation = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  std::size_t cut = max_bytes;
  // For 61 E2 82 AC and a limit of 3, cut moves from 3 to 1, the start of the three-byte
  // character, and only 61 is kept.
  for (int step = 0; step < 3 && cut > 0 && is_continuation(cut); ++step) --cut;
  return text.substr(0, is_continuation(cut) ? max_bytes : cut);
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Checked after the sign is dropped, so a lone "+" is refused too.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // digit > max first: with a limit below 9, max - digit would wrap around.
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    // Cannot pass max: with max 255 and value 25, digit 5 is let through because (255 - 5) / 10 is
    // 25, while digit 6 gives 24 and is refused.
    value = value * 10 + digit;
  }
  return value;
}

std::string hex_bytes_spaced(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out.push_back(' ');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0x0F]);
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  // Enough for any input, as no sequence yields more UTF-16 units than it has bytes.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t cp = next_utf8_code_point(text, i).value_or(0xFFFD);
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, whose upper ten bits give D83D and lower ten DE00.
      const char32_t v = cp - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    // A high surrogate counts only with a low one right after it; either half alone becomes U+FFFD
    // in the next branch.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::string seconds_text(std::chrono::milliseconds time) {
  std::string text = std::to_string(time.count() / 1000);
  if (const auto millis = time.count() % 1000; millis != 0) {
    // Adding 1000 keeps the leading zeros: 50 ms gives "1050", then "050", and finally ".05". As
    // millis is not 0, a nonzero digit stops the trimming.
    std::string fraction = std::to_string(1000 + millis).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text;
}

}  // namespace corvessa
