#include "common/text.hpp"

#include <gtest/gtest.h>

namespace corvessa {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},                                  // é
      {"\xF0\x9F\x8E\xAE", "\xF0\x9F\x8E\xAE"},                  // 🎮
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},                       // lone bad byte
      {"\xC3", "\xEF\xBF\xBD"},                                  // cut sequence at the end
      {"\xE2\x82", "\xEF\xBF\xBD"},                              // one replacement for the maximal subpart
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate: three
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(Trim, AsciiAndUnicodeWhiteSpace) {
  EXPECT_EQ(trim_ascii(" \t ws://relay/ \r\n"), "ws://relay/");
  EXPECT_EQ(trim_ascii("   "), "");
  EXPECT_EQ(trim_ascii(""), "");
  // NBSP and the ideographic space are Unicode white space, not ASCII.
  EXPECT_EQ(trim_ascii("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");
  EXPECT_EQ(trim_unicode("\xC2\xA0\xE3\x80\x80 x y\n\xE2\x80\xA8"), "x y");
  EXPECT_EQ(trim_unicode("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not White_Space
  EXPECT_EQ(trim_unicode(" \xFF "), "\xFF");
  EXPECT_EQ(trim_unicode(" \n\t"), "");
}

TEST(ParseUnsigned, LimitsAndForms) {
  EXPECT_EQ(parse_unsigned("4294967295", 0xFFFFFFFF), 4294967295u);
  EXPECT_EQ(parse_unsigned("4294967296", 0xFFFFFFFF), std::nullopt);
  EXPECT_EQ(parse_unsigned("+0", 10), 0u);
  EXPECT_EQ(parse_unsigned("11", 10), std::nullopt);
  EXPECT_EQ(parse_unsigned("", 10), std::nullopt);
}

TEST(ParseUnsigned, LimitBelowOneDigit) {
  // A single digit larger than the limit must be refused, not slip through
  // an unsigned subtraction that wraps around.
  const struct {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"5", 3, std::nullopt},
      {"3", 3, 3u},
      {"9", 0, std::nullopt},
      {"0", 0, 0u},
      {"10", 9, std::nullopt},
      {"9", 9, 9u},
      {"+4", 3, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_unsigned(c.text, c.max), c.value) << c.text << " up to " << c.max;
  }
}

TEST(Utf8Prefix, CutsOnlyBetweenCharacters) {
  const struct {
    std::string text;
    std::size_t max;
    std::string prefix;
  } cases[] = {
      {"abc", 3, "abc"},                                             // fits
      {"abcd", 3, "abc"},                                            // ASCII: exactly at the limit
      {"ab\xC3\xA9", 3, "ab"},                                      // é would be cut after its lead byte
      {"a\xC3\xA9x", 3, "a\xC3\xA9"},                               // é ends at the limit
      {"a\xF0\x9F\x8E\xAE", 4, "a"},                               // 🎮 would lose its last byte
      {"\xF0\x9F\x8E\xAE\xF0\x9F\x8E\xAE", 7, "\xF0\x9F\x8E\xAE"},  // three continuation bytes back
      {"\xC3\xA9", 1, ""},                                           // not even one character fits
      {"\x80\x80\x80\x80\x80", 4, "\x80\x80\x80\x80"},               // not UTF-8: no boundary, cut at the limit
      {"abc", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_prefix(c.text, c.max), c.prefix) << testing::PrintToString(c.text) << " at " << c.max;
  }
}

TEST(HexBytesSpaced, UpperCasePairs) {
  const std::uint8_t bytes[] = {0x0A, 0xFF, 0x00};
  EXPECT_EQ(hex_bytes_spaced(bytes), "0A FF 00");
  EXPECT_EQ(hex_bytes_spaced({}), "");
}

TEST(Utf16, RoundTripAndUnpairedSurrogates) {
  const std::string text = "Relay Test Game \xF0\x9F\x8E\xAE \xC3\xA9";
  EXPECT_EQ(utf16_to_utf8(utf8_to_utf16(text)), text);
  EXPECT_EQ(utf16_to_utf8(std::u16string{u'a', char16_t(0xD800)}), "a\xEF\xBF\xBD");
  EXPECT_EQ(utf16_to_utf8(std::u16string{char16_t(0xDC00), u'b'}), "\xEF\xBF\xBD" "b");
}

TEST(Paths, Utf8RoundTrip) {
  const std::string text = "Mes Documents/My Games/Tessaryn \xC3\xA9";
  EXPECT_EQ(path_to_utf8(path_from_utf8(text)), text);
}

}  // namespace
}  // namespace corvessa

namespace corvessa {
namespace {

TEST(AsciiCase, OnlyAsciiLettersIgnoreCase) {
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"wss", "WsS", true},
      {"3F0a", "3f0A", true},
      {"", "", true},
      {"ws", "wss", false},
      {"a-b", "A_B", false},
      // Bytes outside ASCII must match exactly: no locale folding of É/é.
      {"\xC3\x89", "\xC3\xA9", false},
      {"@[`{", "@[`{", true},
      {"@", "`", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(equal_ignoring_ascii_case(c.a, c.b), c.equal);
  }
  EXPECT_TRUE(starts_with_ignoring_ascii_case("Content-Length: 4", "content-length:"));
  EXPECT_FALSE(starts_with_ignoring_ascii_case("Content-Len", "content-length:"));
  EXPECT_FALSE(starts_with_ignoring_ascii_case("Content-Type: x", "content-length:"));
}

}  // namespace
}  // namespace corvessa
