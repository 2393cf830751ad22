#include "common/display_text.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace corvessa {
namespace {

struct Case {
  const char* what;
  std::string text;
  std::string shown;
};

// What a player or a relay may write, and how the launcher and the relay
// show it.
TEST(DisplayText, EscapesExactlyWhatIsUnsafeOrInvisible) {
  const std::vector<Case> cases = {
      {"plain", "alice", "alice"},
      {"accents and other scripts", "Zo\xC3\xAB, \xC3\xA9t\xC3\xA9, \xE6\x97\xA5\xE6\x9C\xAC, \xD0\x96",
       "Zo\xC3\xAB, \xC3\xA9t\xC3\xA9, \xE6\x97\xA5\xE6\x9C\xAC, \xD0\x96"},
      {"emoji", "\xF0\x9F\x8E\xB2", "\xF0\x9F\x8E\xB2"},
      {"quotes and backslashes", R"(no "quotes" \ here)", R"(no "quotes" \ here)"},
      {"apostrophe", "o'neil", "o'neil"},
      {"printable ASCII edges", " ~", " ~"},
      {"no-break space", "\xC2\xA0", "\xC2\xA0"},
      {"hair space", "\xE2\x80\x8A", "\xE2\x80\x8A"},
      // Format characters that are not default-ignorable: the relay codec's
      // text form escaped them, and one rule now serves both.
      {"Arabic number sign", "1\xD8\x80" "2", R"(1\u{600}2)"},
      // Controls: they end lines and drive terminals.
      {"NUL", std::string(1, '\0'), R"(\0)"},
      {"tab, CR, LF", "a\tb\rc\nd", R"(a\tb\rc\nd)"},
      {"other C0", "\x01\x0b\x1b[2J\x1f", R"(\u{1}\u{b}\u{1b}[2J\u{1f})"},
      {"DEL", "\x7f", R"(\u{7f})"},
      {"C1: first, NEL, CSI, last", "\xC2\x80\xC2\x85\xC2\x9B\xC2\x9F", R"(\u{80}\u{85}\u{9b}\u{9f})"},
      {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", R"(\u{2028}\u{2029})"},
      // Invisible: names made of them look blank or like somebody else's.
      {"Hangul filler", "\xE3\x85\xA4", R"(\u{3164})"},
      {"Hangul choseong filler", "\xE1\x85\x9F", R"(\u{115f})"},
      {"Hangul jungseong filler", "\xE1\x85\xA0", R"(\u{1160})"},
      {"halfwidth Hangul filler", "\xEF\xBE\xA0", R"(\u{ffa0})"},
      {"combining grapheme joiner", "a\xCD\x8F", R"(a\u{34f})"},
      {"variation selector 16", "\xE2\x9D\xA4\xEF\xB8\x8F", "\xE2\x9D\xA4" R"(\u{fe0f})"},
      {"Khmer inherent vowel", "\xE1\x9E\xB4", R"(\u{17b4})"},
      {"Mongolian free variation selector", "\xE1\xA0\x8B", R"(\u{180b})"},
      {"variation selector 17", "\xF3\xA0\x84\x80", R"(\u{e0100})"},
      {"zero-width space", "al\xE2\x80\x8Bice", R"(al\u{200b}ice)"},
      {"soft hyphen", "\xC2\xAD", R"(\u{ad})"},
      {"byte-order mark", "\xEF\xBB\xBF", R"(\u{feff})"},
      {"language tag", "\xF3\xA0\x80\x81", R"(\u{e0001})"},
      {"reserved ignorable", "\xEF\xBF\xB0", R"(\u{fff0})"},
      // Bidirectional controls reorder the rest of the line.
      {"right-to-left override", "a\xE2\x80\xAEgnp.exe", R"(a\u{202e}gnp.exe)"},
      {"right-to-left mark, Arabic letter mark", "\xE2\x80\x8F\xD8\x9C", R"(\u{200f}\u{61c})"},
      {"isolates", "\xE2\x81\xA6x\xE2\x81\xA9", R"(\u{2066}x\u{2069})"},
      // Bytes that are not UTF-8: a replacement character for each maximal
      // invalid subpart, as lossy decoding gives them.
      {"invalid byte", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"cut sequence", "\xE2\x80", "\xEF\xBF\xBD"},
      {"encoded surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(display_text(c.text), c.shown);
  }
}

// The relay quotes names with ', so it escapes that one too.
TEST(DisplayText, NamedAsciiCharactersAreEscapedToo) {
  EXPECT_EQ(display_text("alice' left room 'lobby", "'"), R"(alice\u{27} left room \u{27}lobby)");
  EXPECT_EQ(display_text("o'neil \"x\" \\", "'"), R"(o\u{27}neil "x" \)");
  EXPECT_EQ(display_text("a'b\nc", "'b"), R"(a\u{27}\u{62}\nc)");
  // Only ASCII can be named: a non-ASCII byte of `also_escaped` matches nothing.
  EXPECT_EQ(display_text("\xC3\xA9", "\xC3"), "\xC3\xA9");
}

// Default_Ignorable_Code_Point as DerivedCoreProperties.txt lists it, range
// by range, read independently of the joined table in the code.
constexpr const char* DERIVED_CORE_PROPERTIES = R"(
00AD          ; Default_Ignorable_Code_Point # Cf       SOFT HYPHEN
034F          ; Default_Ignorable_Code_Point # Mn       COMBINING GRAPHEME JOINER
061C          ; Default_Ignorable_Code_Point # Cf       ARABIC LETTER MARK
115F..1160    ; Default_Ignorable_Code_Point # Lo   [2] HANGUL CHOSEONG FILLER..HANGUL JUNGSEONG FILLER
17B4..17B5    ; Default_Ignorable_Code_Point # Mn   [2] KHMER VOWEL INHERENT AQ..KHMER VOWEL INHERENT AA
180B..180D    ; Default_Ignorable_Code_Point # Mn   [3] MONGOLIAN FREE VARIATION SELECTOR ONE..THREE
180E          ; Default_Ignorable_Code_Point # Cf       MONGOLIAN VOWEL SEPARATOR
180F          ; Default_Ignorable_Code_Point # Mn       MONGOLIAN FREE VARIATION SELECTOR FOUR
200B..200F    ; Default_Ignorable_Code_Point # Cf   [5] ZERO WIDTH SPACE..RIGHT-TO-LEFT MARK
202A..202E    ; Default_Ignorable_Code_Point # Cf   [5] LEFT-TO-RIGHT EMBEDDING..RIGHT-TO-LEFT OVERRIDE
2060..2064    ; Default_Ignorable_Code_Point # Cf   [5] WORD JOINER..INVISIBLE PLUS
2065          ; Default_Ignorable_Code_Point # Cn       <reserved-2065>
2066..206F    ; Default_Ignorable_Code_Point # Cf  [10] LEFT-TO-RIGHT ISOLATE..NOMINAL DIGIT SHAPES
3164          ; Default_Ignorable_Code_Point # Lo       HANGUL FILLER
FE00..FE0F    ; Default_Ignorable_Code_Point # Mn  [16] VARIATION SELECTOR-1..VARIATION SELECTOR-16
FEFF          ; Default_Ignorable_Code_Point # Cf       ZERO WIDTH NO-BREAK SPACE
FFA0          ; Default_Ignorable_Code_Point # Lo       HALFWIDTH HANGUL FILLER
FFF0..FFF8    ; Default_Ignorable_Code_Point # Cn   [9] <reserved-FFF0>..<reserved-FFF8>
1BCA0..1BCA3  ; Default_Ignorable_Code_Point # Cf   [4] SHORTHAND FORMAT LETTER OVERLAP..UP STEP
1D173..1D17A  ; Default_Ignorable_Code_Point # Cf   [8] MUSICAL SYMBOL BEGIN BEAM..END PHRASE
E0000         ; Default_Ignorable_Code_Point # Cn       <reserved-E0000>
E0001         ; Default_Ignorable_Code_Point # Cf       LANGUAGE TAG
E0002..E001F  ; Default_Ignorable_Code_Point # Cn  [30] <reserved-E0002>..<reserved-E001F>
E0020..E007F  ; Default_Ignorable_Code_Point # Cf  [96] TAG SPACE..CANCEL TAG
E0080..E00FF  ; Default_Ignorable_Code_Point # Cn [128] <reserved-E0080>..<reserved-E00FF>
E0100..E01EF  ; Default_Ignorable_Code_Point # Mn [240] VARIATION SELECTOR-17..VARIATION SELECTOR-256
E01F0..E0FFF  ; Default_Ignorable_Code_Point # Cn [3600] <reserved-E01F0>..<reserved-E0FFF>
)";

// The format characters (Cf) of UnicodeData.txt that are not
// default-ignorable and yet print nothing a reader would take for a letter.
const std::pair<char32_t, char32_t> INVISIBLE_FORMAT[] = {
    {0x0600, 0x0605}, {0x06DD, 0x06DD}, {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
};

TEST(DisplayText, EveryCodePointIsEscapedExactlyWhenItIsAControlASeparatorDefaultIgnorableOrInvisibleFormat) {
  std::vector<bool> expected(0x110000, false);
  for (char32_t cp = 0; cp < 0x20; ++cp) expected[cp] = true;
  for (char32_t cp = 0x7F; cp <= 0x9F; ++cp) expected[cp] = true;
  expected[0x2028] = expected[0x2029] = true;
  for (const auto& [first, last] : INVISIBLE_FORMAT) {
    for (char32_t cp = first; cp <= last; ++cp) expected[cp] = true;
  }
  std::istringstream lines(DERIVED_CORE_PROPERTIES);
  std::string line;
  int ranges = 0;
  while (std::getline(lines, line)) {
    unsigned first = 0;
    unsigned last = 0;
    if (std::sscanf(line.c_str(), "%x..%x", &first, &last) == 2) {
    } else if (std::sscanf(line.c_str(), "%x", &first) == 1) {
      last = first;
    } else {
      continue;
    }
    ++ranges;
    for (unsigned cp = first; cp <= last; ++cp) expected[cp] = true;
  }
  ASSERT_EQ(ranges, 27);
  std::size_t escaped = 0;
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    ASSERT_EQ(is_escaped_for_display(cp), expected[cp]) << std::hex << "U+" << static_cast<unsigned>(cp);
    if (expected[cp]) ++escaped;
  }
  // 65 controls, 2 separators, 4,174 default-ignorable code points, 32
  // invisible format characters.
  EXPECT_EQ(escaped, 65u + 2u + 4174u + 32u);
}

}  // namespace
}  // namespace corvessa
