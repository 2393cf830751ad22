#include "system/powershell_errors.hpp"

#include <cstdint>
#include <optional>

#include "common/text.hpp"

namespace corvessa {
namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
constexpr std::string_view CLIXML_HEADER = "#< CLIXML";
// What PowerShell's serializer writes around an error stream's string.
constexpr std::string_view ERROR_START = "<S S=\"Error\">";
constexpr std::string_view STRING_END = "</S>";

constexpr char32_t REPLACEMENT = 0xFFFD;

std::optional<std::uint32_t> hex_value(std::string_view digits) {
  if (digits.empty() || digits.size() > 6) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : digits) {
    const char lower = ascii_lower(c);
    if (c >= '0' && c <= '9') {
      value = value * 16 + static_cast<std::uint32_t>(c - '0');
    } else if (lower >= 'a' && lower <= 'f') {
      value = value * 16 + static_cast<std::uint32_t>(lower - 'a' + 10);
    } else {
      return std::nullopt;
    }
  }
  return value;
}

// A code point from an entity as a character, U+FFFD for one that names
// none.
void append_character(std::string& out, char32_t c) {
  if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = REPLACEMENT;
  append_utf8(out, c);
}

// The entity at text[i] ("&...;"), decoded, and its length; nothing when
// none starts there.
std::optional<std::pair<char32_t, std::size_t>> entity_at(std::string_view text, std::size_t i) {
  const auto end = text.find(';', i);
  // The longest entity is "&#x10FFFF;"; a ';' further on ends something else.
  if (end == std::string_view::npos || end - i > 9) return std::nullopt;
  const std::string_view name = text.substr(i + 1, end - i - 1);
  const std::size_t length = end - i + 1;
  if (name == "lt") return std::pair{U'<', length};
  if (name == "gt") return std::pair{U'>', length};
  if (name == "amp") return std::pair{U'&', length};
  if (name == "quot") return std::pair{U'"', length};
  if (name == "apos") return std::pair{U'\'', length};
  if (name.starts_with("#x") || name.starts_with("#X")) {
    const auto value = hex_value(name.substr(2));
    if (!value) return std::nullopt;
    return std::pair{static_cast<char32_t>(*value), length};
  }
  if (name.starts_with("#") && name.size() > 1) {
    const auto value = parse_unsigned(name.substr(1), 0xFFFFFFFF);
    if (!value || name[1] == '+') return std::nullopt;
    return std::pair{static_cast<char32_t>(*value), length};
  }
  return std::nullopt;
}

// XML's layer: the element's text with its entities decoded.
std::string decode_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '&') {
      if (const auto entity = entity_at(text, i)) {
        append_character(out, entity->first);
        i += entity->second;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

// The code unit of the escape "_xHHHH_" at text[i], if one is there.
std::optional<char16_t> escape_at(std::string_view text, std::size_t i) {
  if (text.size() - i < 7 || text[i] != '_' || text[i + 1] != 'x' || text[i + 6] != '_') return std::nullopt;
  const auto value = hex_value(text.substr(i + 2, 4));
  if (!value) return std::nullopt;
  return static_cast<char16_t>(*value);
}

// PowerShell's layer: a character outside the BMP is two escapes, one per
// surrogate, so consecutive escapes are decoded together as UTF-16.
std::string decode_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::u16string units;
  const auto flush = [&] {
    if (units.empty()) return;
    // NUL is no character a message holds; U+FFFD, like a lone surrogate.
    for (auto& unit : units) {
      if (unit == 0) unit = static_cast<char16_t>(REPLACEMENT);
    }
    out += utf16_to_utf8(units);
    units.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    if (const auto unit = escape_at(text, i)) {
      units.push_back(*unit);
      i += 7;
      continue;
    }
    flush();
    out.push_back(text[i++]);
  }
  flush();
  return out;
}

}  // namespace

std::string powershell_error_text(std::string_view stream) {
  std::string_view rest = stream;
  if (rest.starts_with(BYTE_ORDER_MARK)) rest.remove_prefix(BYTE_ORDER_MARK.size());
  if (!rest.starts_with(CLIXML_HEADER)) return std::string(stream);
  rest.remove_prefix(CLIXML_HEADER.size());

  std::string text;
  for (;;) {
    const auto start = rest.find(ERROR_START);
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start + ERROR_START.size());
    const auto end = rest.find(STRING_END);
    if (end == std::string_view::npos) break;
    text += decode_escapes(decode_entities(rest.substr(0, end)));
    rest.remove_prefix(end + STRING_END.size());
  }
  return text;
}

}  // namespace corvessa
