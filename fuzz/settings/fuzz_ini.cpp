// ini_set against ini_get on arbitrary texts. Input: text NUL key NUL value
// (missing parts are empty).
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

std::string_view take_until_nul(std::string_view& rest) {
  const std::size_t nul = rest.find('\0');
  const std::string_view part = rest.substr(0, nul);
  rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
  return part;
}

std::string_view strip_trailing_crs(std::string_view text) {
  while (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return text;
}

// The end of the line that starts at `begin`: before its LF, and before one
// CR right in front of that LF.
std::size_t line_end(std::string_view text, std::size_t begin) {
  const std::size_t feed = text.find('\n', begin);
  if (feed == std::string_view::npos) return text.size();
  return feed > begin && text[feed - 1] == '\r' ? feed - 1 : feed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view text = take_until_nul(rest);
  const std::string_view key = take_until_nul(rest);
  const std::string_view value = rest;

  const auto before = corvessa::ini_get(text, key);
  const auto result = corvessa::ini_set(text, key, value);
  if (!result) {
    check(before == value);
    return 0;
  }
  const std::string& after = *result;

  // A key with "=" or a line feed can never be found again, and a value with
  // a CR or LF does not read back as itself; the rest must round-trip.
  const bool readable = key.find_first_of("=\n") == std::string_view::npos &&
                        value.find_first_of("\r\n") == std::string_view::npos;
  // (Writing the value "\r" over "k=" rewrites a line to the same bytes.)
  check(after != text || !readable);

  std::string line = std::string(key) + "=" + std::string(value);
  if (!before) {
    // Appended: the old text is untouched and followed by the one new line.
    const std::string_view line_break = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    const std::string tail = text.empty() || text.ends_with(line_break) ? line + std::string(line_break)
                                                                        : std::string(line_break) + line;
    check(after.size() == text.size() + tail.size());
    check(std::string_view(after).substr(0, text.size()) == text);
    check(std::string_view(after).substr(text.size()) == tail);
  } else if (readable) {
    // Replaced: find where the texts start to differ; the changed line begins
    // at the line start before that point, and everything outside it is kept.
    std::size_t differ = 0;
    while (differ < text.size() && differ < after.size() && text[differ] == after[differ]) ++differ;
    const std::size_t newline = differ == 0 ? std::string_view::npos : text.rfind('\n', differ - 1);
    const std::size_t begin = newline == std::string_view::npos ? 0 : newline + 1;
    const std::size_t end = line_end(text, begin);
    const std::string_view old_line = text.substr(begin, end - begin);
    check(old_line.substr(0, key.size() + 1) == line.substr(0, key.size() + 1));
    check(strip_trailing_crs(old_line.substr(key.size() + 1)) == *before);
    check(after == std::string(text.substr(0, begin)) + line + std::string(text.substr(end)));
    // It was the first line with that key.
    for (std::size_t b = 0; b < begin; b = text.find('\n', b) + 1) {
      const std::string_view earlier = text.substr(b, line_end(text, b) - b);
      check(earlier.substr(0, earlier.find('=')) != key || earlier.find('=') == std::string_view::npos);
    }
  }

  if (readable) {
    check(corvessa::ini_get(after, key) == value);
    check(!corvessa::ini_set(after, key, value));
  }
  return 0;
}
