#include "settings/settings.hpp"

#include <corvessa/build_config.hpp>

#include <limits>

#include "common/text.hpp"

namespace corvessa {
namespace {

constexpr std::string_view resolution_key = "graphics_resolution=\"";
constexpr std::string_view resolution_separator = " x ";

// One key=value line as the game's reader sees it: split at line feeds, a
// carriage return right before the feed belongs to the break.
struct IniLine {
  std::size_t begin;  // first byte of the line
  std::size_t end;    // one past its last byte, before any CR LF or LF
};

// The first line whose text before its first "=" is exactly `key`.
std::optional<IniLine> find_ini_line(std::string_view text, std::string_view key) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t feed = text.find('\n', begin);
    std::size_t end = feed == std::string_view::npos ? text.size() : feed;
    if (feed != std::string_view::npos && end > begin && text[end - 1] == '\r') --end;
    const std::string_view line = text.substr(begin, end - begin);
    const std::size_t equals = line.find('=');
    if (equals != std::string_view::npos && line.substr(0, equals) == key) return IniLine{begin, end};
    if (feed == std::string_view::npos) break;
    begin = feed + 1;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  const auto value = parse_unsigned(text, std::numeric_limits<std::uint32_t>::max());
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// Where the value of the first resolution entry sits: [begin, end) between
// the opening and the closing double quote.
struct ValueSpan {
  std::size_t begin;
  std::size_t end;
};

std::optional<ValueSpan> resolution_value(std::string_view text) {
  const std::size_t entry = text.find(resolution_key);
  if (entry == std::string_view::npos) return std::nullopt;
  const std::size_t begin = entry + resolution_key.size();
  const std::size_t end = text.find('"', begin);
  if (end == std::string_view::npos) return std::nullopt;
  return ValueSpan{begin, end};
}

std::string help_link(std::string_view fragment) {
  std::string_view origin = build::help_origin;
  // The origin is scheme and host; a slash left on it must not double the
  // one that starts the path.
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  std::string link(origin);
  link.append("/setup#");
  link.append(fragment);
  return link;
}

}  // namespace

std::optional<std::string_view> ini_get(std::string_view text, std::string_view key) {
  const auto line = find_ini_line(text, key);
  if (!line) return std::nullopt;
  std::string_view value = text.substr(line->begin, line->end - line->begin);
  value.remove_prefix(value.find('=') + 1);
  while (!value.empty() && value.back() == '\r') value.remove_suffix(1);
  return value;
}

std::optional<std::string> ini_set(std::string_view text, std::string_view key, std::string_view value) {
  if (ini_get(text, key) == value) return std::nullopt;

  // The line we replace is the very line ini_get reads the key from, even in
  // a file that mixes CR LF with bare LF; otherwise the old value would stay
  // the one in effect while we append a second line on every run.
  if (const auto line = find_ini_line(text, key)) {
    std::string out;
    out.reserve(text.size() + key.size() + value.size() + 1);
    out.append(text.substr(0, line->begin));
    out.append(key);
    out.push_back('=');
    out.append(value);
    out.append(text.substr(line->end));
    return out;
  }

  // The game wrote the file with one kind of line break; an appended line
  // keeps to it.
  const std::string_view line_break = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  std::string out(text);
  if (text.empty() || text.ends_with(line_break)) {
    out.append(key).append("=").append(value).append(line_break);
  } else {
    // No break at the end before, none after: only the new line is added.
    out.append(line_break).append(key).append("=").append(value);
  }
  return out;
}

std::optional<std::string_view> current_profile_stem(std::string_view personal_ini) {
  constexpr std::string_view suffix = ".profile";
  const auto file = ini_get(personal_ini, "CurrentProfileFile");
  if (!file || !file->ends_with(suffix)) return std::nullopt;
  const std::string_view stem = file->substr(0, file->size() - suffix.size());
  // One plain name, on either system: a separator, a drive ("C:x" is
  // relative to that drive's own current folder), "." or ".." would lead
  // elsewhere, and a NUL would end the path early.
  if (stem.empty() || stem == "." || stem == "..") return std::nullopt;
  if (stem.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) return std::nullopt;
  return stem;
}

std::optional<Resolution> profile_resolution(std::string_view text) {
  const auto span = resolution_value(text);
  if (!span) return std::nullopt;
  const std::string_view value = text.substr(span->begin, span->end - span->begin);
  const std::size_t first = value.find(resolution_separator);
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t height_begin = first + resolution_separator.size();
  const std::size_t second = value.find(resolution_separator, height_begin);
  const auto width = parse_u32(value.substr(0, first));
  const auto height =
      parse_u32(value.substr(height_begin, second == std::string_view::npos ? value.npos : second - height_begin));
  if (!width || !height) return std::nullopt;
  return Resolution{*width, *height};
}

std::optional<std::string> set_profile_resolution(std::string_view text, std::uint32_t width, std::uint32_t height) {
  const auto current = profile_resolution(text);
  if (!current || *current == Resolution{width, height}) return std::nullopt;
  const auto span = resolution_value(text);  // present, since current is
  std::string out(text.substr(0, span->begin));
  out.append(std::to_string(width));
  out.append(resolution_separator);
  out.append(std::to_string(height));
  // The game is told to use full colour whenever we set the size.
  out.append(" x 32");
  out.append(text.substr(span->end));
  return out;
}

std::optional<Resolution> parse_resolution(std::string_view text) {
  const std::size_t x = text.find_first_of("xX");
  if (x == std::string_view::npos) return std::nullopt;
  const auto width = parse_u32(trim_unicode(text.substr(0, x)));
  const auto height = parse_u32(trim_unicode(text.substr(x + 1)));
  if (!width || !height) return std::nullopt;
  return Resolution{*width, *height};
}

std::string_view label(GameVersion version) {
  switch (version) {
    case GameVersion::Retail100:
      return "1.00 (unpatched retail)";
    case GameVersion::FinalPatch25:
      return "2.5 (final patch)";
    case GameVersion::Unknown:
      break;
  }
  return "unknown version";
}

GameVersion classify_game_version(std::string_view digest_hex) {
  return classify_game_version(digest_hex, KnownDigests{build::digest_retail100, build::digest_final25});
}

GameVersion classify_game_version(std::string_view digest_hex, const KnownDigests& known) {
  // A digest is 64 hex digits; a build without a configured digest (empty)
  // or with a malformed one can therefore never claim a copy as known.
  constexpr std::size_t digest_length = 64;
  if (digest_hex.size() != digest_length) return GameVersion::Unknown;
  if (equal_ignoring_ascii_case(digest_hex, known.retail100)) return GameVersion::Retail100;
  if (equal_ignoring_ascii_case(digest_hex, known.final25)) return GameVersion::FinalPatch25;
  return GameVersion::Unknown;
}

std::string help_link_patch() { return help_link("patch"); }

std::string help_link_problems() { return help_link("problems"); }

}  // namespace corvessa
