#include "system/quoting.hpp"

#include "common/text.hpp"

namespace corvessa {
namespace {

// The typographic single quotes U+2018..U+201B share the UTF-8 lead bytes
// E2 80 and differ only in the last byte. UTF-8 never starts a character in
// the middle of another, so matching the three bytes is exact.
bool is_typographic_single_quote(std::string_view text, std::size_t i) {
  return i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
         static_cast<unsigned char>(text[i + 1]) == 0x80 && static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
         static_cast<unsigned char>(text[i + 2]) <= 0x9B;
}

}  // namespace

std::string powershell_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\'') {
      out.append("''");
      ++i;
    } else if (is_typographic_single_quote(text, i)) {
      // PowerShell closes a literal on any of these, so each is doubled as
      // itself; the script then shows the very character the player typed.
      const std::string_view quote = text.substr(i, 3);
      out.append(quote);
      out.append(quote);
      i += 3;
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  out.push_back('\'');
  return out;
}

std::string quote_argument(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string_view::npos) {
    return std::string(argument);
  }
  std::string out;
  out.reserve(argument.size() + 2);
  out.push_back('"');
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Every backslash before a quote must be escaped, and so must the quote.
      out.append(2 * backslashes + 1, '\\');
    } else {
      // Backslashes before anything else are taken literally by the splitter.
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Doubled, so that the closing quote is not escaped by them.
  out.append(2 * backslashes, '\\');
  out.push_back('"');
  return out;
}

std::string join_command_line(std::span<const std::string> arguments) {
  std::string out;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i != 0) out.push_back(' ');
    out.append(quote_argument(arguments[i]));
  }
  return out;
}

std::vector<std::string> powershell_arguments(std::string_view script) {
  const std::u16string units = utf8_to_utf16(script);
  std::vector<unsigned char> bytes;
  bytes.reserve(units.size() * 2);
  for (const char16_t unit : units) {
    bytes.push_back(static_cast<unsigned char>(unit & 0xFF));
    bytes.push_back(static_cast<unsigned char>(unit >> 8));
  }
  return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand", base64_encode(bytes)};
}

std::string base64_encode(std::span<const unsigned char> bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned group = (unsigned{bytes[i]} << 16) | (unsigned{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(alphabet[(group >> 18) & 0x3F]);
    out.push_back(alphabet[(group >> 12) & 0x3F]);
    out.push_back(alphabet[(group >> 6) & 0x3F]);
    out.push_back(alphabet[group & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest != 0) {
    const unsigned group = (unsigned{bytes[i]} << 16) | (rest == 2 ? unsigned{bytes[i + 1]} << 8 : 0u);
    out.push_back(alphabet[(group >> 18) & 0x3F]);
    out.push_back(alphabet[(group >> 12) & 0x3F]);
    out.push_back(rest == 2 ? alphabet[(group >> 6) & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace corvessa
