/*
 * Runs the settings functions over tables of small texts held in memory; no game file is read or
 * written. The cases go from single INI lines, through the profile name and the resolution stored
 * in a profile, to typed resolutions, game versions and help links. Functions that change text
 * return the whole new text, or nullopt when there is nothing to change, and their results are fed
 * back into the matching reader to show that both agree on which entry counts.
 */
#include "settings/settings.hpp"

#include <corvessa/build_config.hpp>
#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace corvessa {
namespace {

using std::nullopt;

// A personal.ini as the game might leave it, in its two line-break styles.
constexpr std::string_view personal_lf =
    "[Options]\n"
    "AllowAllResolutions=0\n"
    "CurrentProfileFile=Ana.profile\n"
    "Volume=0.8\n";
// The same settings as personal_lf with CR LF breaks, so a result that differs between the two can
// only come from the handling of breaks.
constexpr std::string_view personal_crlf =
    "[Options]\r\n"
    "AllowAllResolutions=0\r\n"
    "CurrentProfileFile=Ana.profile\r\n"
    "Volume=0.8\r\n";

// A line counts only if everything before its first "=" equals the key byte for byte. A missing
// key gives nullopt, while "a=" gives an empty value, and the table keeps these two apart.
TEST(IniGet, FindsTheFirstExactKey) {
  const struct {
    std::string_view text;
    std::string_view key;
    std::optional<std::string_view> value;
  } cases[] = {
      {personal_lf, "AllowAllResolutions", "0"},
      {personal_lf, "CurrentProfileFile", "Ana.profile"},
      {personal_crlf, "CurrentProfileFile", "Ana.profile"},  // CR belongs to the break
      {personal_lf, "allowallresolutions", nullopt},          // case counts
      {personal_lf, "[Options]", nullopt},                    // no "=": not a setting
      {personal_lf, "Missing", nullopt},
      {"", "a", nullopt},
      {"a=1\nb=2", "b", "2"},              // last line without a break
      {"a=1\r\nb=2\r", "b", "2"},          // ... ending in a CR
      {"a=1\r\r\n", "a", "1"},             // every trailing CR goes
      {"a=1\r2\r\n", "a", "1\r2"},         // but not one inside the value
      {" a=1\na=2\n", "a", "2"},           // a leading blank is part of the key
      {" a=1\na=2\n", " a", "1"},
      {"a = 1\n", "a", nullopt},
      {"a = 1\n", "a ", " 1"},             // nothing trimmed
      {"a=1\na=2\n", "a", "1"},            // duplicates: the first wins
      {"a=b=c\n", "a", "b=c"},             // the first "=" splits
      {"a=b=c\n", "a=b", nullopt},
      {"a=\n", "a", ""},
      {"=x\n", "", "x"},
      {"\n\na=1", "a", "1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ini_get(c.text, c.key), c.value) << "key " << c.key << " in\n" << c.text;
  }
}

// The rest of the text must come back byte for byte, including its style of line break and whether
// the last line has one. Appending k=v to "[Options]\nx=1" therefore puts a break before the new
// line but none after it.
TEST(IniSet, ChangesOnlyTheOneLine) {
  const struct {
    std::string_view name;
    std::string_view text;
    std::string_view key;
    std::string_view value;
    // The whole text after the change; nullopt means the key already has the value, so no new text
    // is produced.
    std::optional<std::string_view> result;
  } cases[] = {
      {"empty file", "", "AllowAllResolutions", "1", "AllowAllResolutions=1\n"},
      {"replace in place, LF", personal_lf, "AllowAllResolutions", "1",
       "[Options]\nAllowAllResolutions=1\nCurrentProfileFile=Ana.profile\nVolume=0.8\n"},
      {"replace in place, CR LF", personal_crlf, "AllowAllResolutions", "1",
       "[Options]\r\nAllowAllResolutions=1\r\nCurrentProfileFile=Ana.profile\r\nVolume=0.8\r\n"},
      {"append, LF", "[Options]\nx=1\n", "k", "v", "[Options]\nx=1\nk=v\n"},
      {"append, CR LF", "[Options]\r\nx=1\r\n", "k", "v", "[Options]\r\nx=1\r\nk=v\r\n"},
      {"append, no final LF", "[Options]\nx=1", "k", "v", "[Options]\nx=1\nk=v"},
      {"append, no final CR LF", "[Options]\r\nx=1", "k", "v", "[Options]\r\nx=1\r\nk=v"},
      {"one CR LF decides", "a=1\nb=2\r\n", "k", "v", "a=1\nb=2\r\nk=v\r\n"},
      {"only the first duplicate", "A=0\nx=1\nA=0\n", "A", "1", "A=1\nx=1\nA=0\n"},
      {"leading blank is another key", " A=1\n", "A", "1", " A=1\nA=1\n"},
      {"last line without break", "x=1\nA=0", "A", "1", "x=1\nA=1"},
      {"extra CRs of the line go", "A=0\r\r\nB=1\r\n", "A", "1", "A=1\r\nB=1\r\n"},
      {"value with =", "a=b=c\n", "a", "d=e", "a=d=e\n"},
      {"empty value", "a=0\n", "a", "", "a=\n"},
      {"already set, LF", "AllowAllResolutions=1\n", "AllowAllResolutions", "1", nullopt},
      {"already set, CR LF", "x\r\nAllowAllResolutions=1\r\n", "AllowAllResolutions", "1", nullopt},
      {"already set, last line", "AllowAllResolutions=1", "AllowAllResolutions", "1", nullopt},
      {"already empty", "a=\n", "a", "", nullopt},
      // A file that mixes bare LF into CR LF: the line replaced is the one
      // ini_get reads, so the change takes effect instead of being shadowed.
      {"mixed breaks, key after bare LF", "x=1\r\nnote\nA=0\r\n", "A", "1", "x=1\r\nnote\nA=1\r\n"},
      {"mixed breaks, key before bare LF", "x=1\r\nA=0\nB=2\r\n", "A", "1", "x=1\r\nA=1\nB=2\r\n"},
  };
  // Each result is compared as a whole and then used as input again, which tests more than the
  // expected text alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = ini_set(c.text, c.key, c.value);
    EXPECT_EQ(result, c.result);
    if (result) {
      // Reading back shows that the line changed is the one ini_get finds. In "A=0\nx=1\nA=0\n",
      // changing the last line instead of the first would still read as 0.
      EXPECT_EQ(ini_get(*result, c.key), c.value);
      // The first run leaves the wanted value in the line that counts, so the second finds it
      // already set and returns nullopt.
      EXPECT_EQ(ini_set(*result, c.key, c.value), nullopt) << "a second run changes nothing";
    }
  }
}

// Two graphics_resolution entries with different sizes: a function that read or rewrote the later
// one would show 640 x 480 or leave 1024 x 768 in place. The depths, 16 and 8, both differ from
// the 32 that a rewrite puts in.
constexpr std::string_view profile =
    "name=\"Ana\"\r\n"
    "graphics_resolution=\"1024 x 768 x 16\"\r\n"
    "sound_volume=\"80\"\r\n"
    "graphics_resolution=\"640 x 480 x 8\"\r\n";

// The stem is the value of CurrentProfileFile without its ".profile" ending, and it must be usable
// as a single file name. Taking the ending off "..profile" leaves "." and off "...profile" leaves
// "..", both of which name folders, so they are refused; "....profile" leaves "...", which passes.
TEST(CurrentProfileStem, IsOnePlainName) {
  using namespace std::string_view_literals;
  // The case with a NUL inside needs the sv literal, which keeps the full length. As a plain C
  // string it would end at the NUL, lose its ".profile" ending and be refused for that reason
  // instead.
  const struct {
    std::string_view personal;
    std::optional<std::string_view> stem;
  } cases[] = {
      {personal_lf, "Ana"},
      {personal_crlf, "Ana"},
      {"CurrentProfileFile=Zo\xC3\xAB M.profile\n", "Zo\xC3\xAB M"},
      {"CurrentProfileFile=a.b.profile\n", "a.b"},
      {"CurrentProfileFile=....profile\n", "..."},  // three dots are a name like any other
      {"[Options]\n", nullopt},
      {"CurrentProfileFile=Ana.PROFILE\n", nullopt},
      {"CurrentProfileFile=Ana\n", nullopt},
      {"CurrentProfileFile=.profile\n", nullopt},
      // Names that would lead out of the game's Documents folder, or to
      // another place in it than the one named.
      {"CurrentProfileFile=C:\\Windows\\victim.profile\n", nullopt},
      {"CurrentProfileFile=/etc/victim.profile\n", nullopt},
      {"CurrentProfileFile=\\\\server\\share\\victim.profile\n", nullopt},
      {"CurrentProfileFile=..\\x.profile\n", nullopt},
      {"CurrentProfileFile=../x.profile\n", nullopt},
      {"CurrentProfileFile=a/b.profile\n", nullopt},
      {"CurrentProfileFile=a\\b.profile\n", nullopt},
      {"CurrentProfileFile=C:x.profile\n", nullopt},
      {"CurrentProfileFile=Ana:stream.profile\n", nullopt},
      {"CurrentProfileFile=..profile\n", nullopt},
      {"CurrentProfileFile=...profile\n", nullopt},
      {"CurrentProfileFile=..\0x.profile\n"sv, nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(current_profile_stem(c.personal), c.stem) << c.personal;
}

// The value is split at " x ", one blank on each side, and the first two parts must be whole
// 32-bit unsigned numbers. "1920 x 1080 x" thus splits into "1920" and "1080 x", and the second
// part fails. In `profile` the first entry gives 1024 by 768, and its depth is not part of the
// result.
TEST(ProfileResolution, ReadsTheFirstEntryOnly) {
  const struct {
    std::string_view text;
    std::optional<Resolution> resolution;
  } cases[] = {
      {profile, Resolution{1024, 768}},
      {R"(graphics_resolution="1920 x 1080 x 32")", Resolution{1920, 1080}},
      {R"(graphics_resolution="1920 x 1080")", Resolution{1920, 1080}},             // no depth
      {R"(graphics_resolution="1920 x 1080 x deep x more")", Resolution{1920, 1080}},  // further parts ignored
      {R"(graphics_resolution="+1920 x +1080 x 32")", Resolution{1920, 1080}},
      {R"(graphics_resolution="4294967295 x 0 x 32")", Resolution{4294967295u, 0}},
      {R"(graphics_resolution="4294967296 x 1 x 32")", nullopt},  // too big for 32 bits
      {R"(graphics_resolution="1920")", nullopt},                  // no second part
      {R"(graphics_resolution="1920 x 10 80 x 32")", nullopt},     // blank inside a number
      {R"(graphics_resolution="1920 x  1080 x 32")", nullopt},     // two blanks
      {R"(graphics_resolution=" 1920 x 1080 x 32")", nullopt},
      {R"(graphics_resolution="1920x1080x32")", nullopt},
      {R"(graphics_resolution="1920 x 1080 x")", nullopt},         // "1080 x" is not a number
      {R"(graphics_resolution="-1 x 5 x 32")", nullopt},
      {R"(graphics_resolution="")", nullopt},
      {"graphics_resolution=\"1920 x 1080 x 32\n", nullopt},      // no closing quote
      {R"(graphics_resolution = "1920 x 1080 x 32")", nullopt},
      {R"(Graphics_Resolution="1920 x 1080 x 32")", nullopt},
      {"", nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(profile_resolution(c.text), c.resolution) << c.text;
}

// Only width and height decide whether a rewrite is needed: asking for 1024 x 768 leaves "1024 x
// 768 x 16" alone, while another size replaces all the parts and ends in "x 32". An entry that
// cannot be read, or is absent, also gives nullopt and is neither repaired nor added, so nullopt
// alone does not prove the wanted size is set.
TEST(SetProfileResolution, RewritesTheValueAndNothingElse) {
  const struct {
    std::string_view name;
    std::string_view text;
    Resolution wanted;
    std::optional<std::string_view> result;
  } cases[] = {
      {"new size, depth becomes 32", profile, {1920, 1080},
       "name=\"Ana\"\r\n"
       "graphics_resolution=\"1920 x 1080 x 32\"\r\n"
       "sound_volume=\"80\"\r\n"
       "graphics_resolution=\"640 x 480 x 8\"\r\n"},
      {"same size at depth 16 is left alone", profile, {1024, 768}, nullopt},
      {"no depth", R"(a graphics_resolution="800 x 600" b)", {1, 2}, R"(a graphics_resolution="1 x 2 x 32" b)"},
      {"extra parts replaced", R"(graphics_resolution="800 x 600 x 16 x 9")", {800, 601},
       R"(graphics_resolution="800 x 601 x 32")"},
      {"largest values", R"(graphics_resolution="0 x 0 x 32")", {4294967295u, 4294967295u},
       R"(graphics_resolution="4294967295 x 4294967295 x 32")"},
      {"unreadable entry", R"(graphics_resolution="800 x 6 00 x 32")", {1920, 1080}, nullopt},
      {"no closing quote", "graphics_resolution=\"800 x 600 x 32", {1920, 1080}, nullopt},
      {"no entry", "name=\"Ana\"\n", {1920, 1080}, nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = set_profile_resolution(c.text, c.wanted.first, c.wanted.second);
    EXPECT_EQ(result, c.result);
    if (result) {
      // Follows only a rewrite; the new text must read back as the wanted size, even at
      // 4294967295, the largest value 32 bits can hold.
      EXPECT_EQ(profile_resolution(*result), c.wanted);
    }
  }
}

// Looser than the profile's own format: the x may be upper case, and blanks or tabs may stand
// around either number or be left out. It is stricter in one way, as a third part such as the x32
// in "1920x1080x32" is refused instead of ignored. Zero passes, so a caller that needs a usable
// size has to check the range itself.
TEST(ParseResolution, AcceptsWidthXHeight) {
  const struct {
    std::string_view text;
    std::optional<Resolution> resolution;
  } cases[] = {
      {"1920x1080", Resolution{1920, 1080}},
      {"1920X1080", Resolution{1920, 1080}},
      {"1920 x 1080", Resolution{1920, 1080}},
      {" \t1920  X  1080\t ", Resolution{1920, 1080}},
      {"+1920x+1080", Resolution{1920, 1080}},
      {"0x0", Resolution{0, 0}},  // no range check
      {"4294967295x4294967295", Resolution{4294967295u, 4294967295u}},
      {"4294967296x1", nullopt},
      {"1920*1080", nullopt},
      {"x1080", nullopt},
      {"1920x", nullopt},
      {"1920x1080x32", nullopt},
      {"19 20x1080", nullopt},
      {"-1x5", nullopt},
      {"1920.0x1080", nullopt},
      {"x", nullopt},
      {"", nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_resolution(c.text), c.resolution) << c.text;
}

// The labels are compared as exact text, so rewording one means changing it here too.
TEST(GameVersion, HasItsLabels) {
  EXPECT_EQ(label(GameVersion::Retail100), "1.00 (unpatched retail)");
  EXPECT_EQ(label(GameVersion::FinalPatch25), "2.5 (final patch)");
  EXPECT_EQ(label(GameVersion::Unknown), "unknown version");
}

// A digest matches only if all 64 hex digits agree, with case ignored on both the given and the
// configured side. The inputs are made-up digests passed in as `known`, so these cases do not
// depend on how the build was configured.
TEST(ClassifyGameVersion, MatchesKnownDigestsIgnoringCase) {
  const std::string retail(64, 'a');
  const std::string final25 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string final25_upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  // Differs from the known digest only in its last digit, e for f, so a comparison that stopped
  // early would wrongly match.
  std::string final25_off_by_one = final25;
  final25_off_by_one.back() = 'e';
  // Retail comes first and the final patch second. When both hold the same digest the first one
  // wins, which the "first row first" case relies on.
  const KnownDigests known{retail, final25};
  const struct {
    std::string_view name;
    std::string_view digest;
    KnownDigests known;
    GameVersion version;
  } cases[] = {
      {"retail", retail, known, GameVersion::Retail100},
      {"final", final25, known, GameVersion::FinalPatch25},
      {"final, upper case", final25_upper, known, GameVersion::FinalPatch25},
      {"configured in upper case", final25, {retail, final25_upper}, GameVersion::FinalPatch25},
      {"one digit off", final25_off_by_one, known, GameVersion::Unknown},
      {"too short", std::string_view(final25).substr(0, 63), known, GameVersion::Unknown},
      {"too long", final25 + "0", known, GameVersion::Unknown},
      {"empty", "", known, GameVersion::Unknown},
      {"first row first", retail, {retail, retail}, GameVersion::Retail100},
      // A build without configured digests knows no copy, whatever it hashes.
      {"nothing configured, empty digest", "", {"", ""}, GameVersion::Unknown},
      {"nothing configured", final25, {"", ""}, GameVersion::Unknown},
      {"short configured digest", "abc", {"abc", "abc"}, GameVersion::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_game_version(c.digest, c.known), c.version) << c.name;
}

// Without a second argument the function uses the digests configured in the build, which may be
// empty. An empty input must stay Unknown even then, or it would match an unset entry.
TEST(ClassifyGameVersion, UsesTheBuildsDigests) {
  EXPECT_EQ(classify_game_version(""), GameVersion::Unknown);
  // Pairs each configured digest with the version it must give, so swapped entries would fail
  // here.
  for (const auto& [digest, version] : {std::pair{build::digest_retail100, GameVersion::Retail100},
                                        std::pair{build::digest_final25, GameVersion::FinalPatch25}}) {
    if (digest.empty()) continue;  // not configured in this build
    EXPECT_EQ(classify_game_version(digest), version) << digest;
  }
}

// The expected links are put together from the build's own origin, so the test holds for whichever
// origin is configured and pins only the path and the two fragments.
TEST(HelpLinks, PointAtTheSetupPage) {
  const std::string origin(build::help_origin);
  EXPECT_EQ(help_link_patch(), origin + "/setup#patch");
  EXPECT_EQ(help_link_problems(), origin + "/setup#problems");
}

}  // namespace
}  // namespace corvessa
