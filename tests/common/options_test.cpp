/*
 * Checks how a flat argument list becomes a set of named values and how that set is used up.
 * `parse_options` reads name and value pairs from left to right and stops at the first fault. The
 * typed getters then take options out by name, and `finish`, called last on the moved set, fails
 * if anything is left. A misspelled option thus surfaces only at `finish`, after the getters have
 * taken the names they know.
 */
#include "common/options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvessa {
namespace {

using Args = std::vector<std::string>;

// Position decides which error is reported, not its kind. In `--a 1 stray x --a 2` the stray word
// at index 2 comes before the repeated `--a` at index 4, so the stray word is named. A lone `-` is
// no option name, while `--` is one and merely lacks its value.
TEST(ParseOptions, RejectsMalformedListsLeftmostErrorFirst) {
  const struct {
    Args args;
    std::string error;
  } cases[] = {
      {{"--room"}, "--room needs a value"},
      {{"-r", "x"}, "unexpected argument -r"},
      {{"-"}, "unexpected argument -"},
      {{""}, "unexpected argument "},
      {{"room", "x"}, "unexpected argument room"},
      {{"--trace", "1", "--trace", "0"}, "--trace given twice"},
      {{"--a", "1", "stray", "x", "--a", "2"}, "unexpected argument stray"},
      {{"--a", "1", "--a", "2", "--b"}, "--a given twice"},
      {{"--"}, "-- needs a value"},
  };
  for (const auto& c : cases) {
    const auto set = parse_options(c.args);
    ASSERT_FALSE(set.ok()) << c.error;
    EXPECT_EQ(set.error(), c.error);
  }
}

// The list splits into the pairs `--room`/`--name`, `--empty`/"" and `--room=abc`/`x`. `--name` is
// therefore a value here and not an option, and a present but empty value stays distinct from an
// absent one, which gives nullopt.
TEST(ParseOptions, TakesTheNextArgumentVerbatimAsTheValue) {
  auto set = parse_options(Args{"--room", "--name", "--empty", "", "--room=abc", "x"});
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set->take_text("--room"), "--name");
  EXPECT_EQ(set->take_text("--empty"), "");
  EXPECT_EQ(set->take_text("--name"), std::nullopt);
  // No splitting at '=': the option is literally named "--room=abc".
  const auto finished = std::move(*set).finish();
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.error(), "unknown option --room=abc");
}

TEST(ParseOptions, EmptyListGivesEmptySet) {
  auto set = parse_options(Args{});
  ASSERT_TRUE(set.ok());
  EXPECT_TRUE(set->empty());
  EXPECT_TRUE(std::move(*set).finish().ok());
}

TEST(OptionGetters, RequiredAndConsuming) {
  auto set = parse_options(Args{"--log", "a.log"});
  ASSERT_TRUE(set.ok());
  const auto log = set->take_required("--log");
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(*log, "a.log");
  // A getter consumes: the second call finds nothing.
  const auto again = set->take_required("--log");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "--log is required");
  EXPECT_TRUE(std::move(*set).finish().ok());
}

TEST(OptionGetters, PathKeepsUtf8Text) {
  auto set = parse_options(Args{"--game", "C:\\Spiele\\Tessaryn Ä\\tessaryn.exe"});
  ASSERT_TRUE(set.ok());
  const auto path = set->take_path("--game");
  ASSERT_TRUE(path.has_value());
  // Copying through iterators builds a plain string whether `u8string()` returns `std::string` or,
  // from C++20 on, `std::u8string`.
  const auto text = path->u8string();
  EXPECT_EQ(std::string(text.begin(), text.end()), "C:\\Spiele\\Tessaryn Ä\\tessaryn.exe");
}

// The values around 255 and 18446744073709551615 sit on either side of the two types' limits, so
// 256 is refused as u8 yet accepted as u64.
TEST(OptionGetters, NumbersAcceptOnlyPlainUnsignedDecimal) {
  const struct {
    std::string text;
    std::optional<std::uint64_t> u8;   // nullopt: refused
    std::optional<std::uint64_t> u64;
  } cases[] = {
      {"0", 0, 0},
      {"1", 1, 1},
      {"+1", 1, 1},
      {"007", 7, 7},
      {"255", 255, 255},
      {"256", std::nullopt, 256},
      {"18446744073709551615", std::nullopt, 18446744073709551615ull},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"99999999999999999999999", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {"-0", std::nullopt, std::nullopt},
      {"++1", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"١", std::nullopt, std::nullopt},  // Arabic-Indic digit one: not ASCII
  };
  for (const auto& c : cases) {
    // The same text goes in under two names because a getter consumes its option, so one name
    // could not serve both widths. Texts such as `-1` still parse here, and only the number
    // getters refuse them.
    auto set = parse_options(Args{"--n", c.text, "--m", c.text});
    ASSERT_TRUE(set.ok());
    const auto u8 = set->take_u8("--n");
    const auto u64 = set->take_u64("--m");
    if (c.u8) {
      ASSERT_TRUE(u8.ok()) << c.text;
      // The arrow reaches through the result to the optional inside it, and `value()` then unwraps
      // the number.
      EXPECT_EQ(u8->value(), *c.u8) << c.text;
    } else {
      ASSERT_FALSE(u8.ok()) << c.text;
      EXPECT_EQ(u8.error(), "bad value for --n: " + c.text);
    }
    if (c.u64) {
      ASSERT_TRUE(u64.ok()) << c.text;
      EXPECT_EQ(u64->value(), *c.u64) << c.text;
    } else {
      ASSERT_FALSE(u64.ok()) << c.text;
      EXPECT_EQ(u64.error(), "bad value for --m: " + c.text);
    }
    // Good or bad, the getter removed the option.
    EXPECT_TRUE(set->empty()) << c.text;
  }
}

// Absence is a success holding an empty optional, so a caller can apply a default without hiding a
// bad value. `take_required` differs by turning absence into an error.
TEST(OptionGetters, AbsentNumbersAreNotErrors) {
  auto set = parse_options(Args{});
  ASSERT_TRUE(set.ok());
  const auto u8 = set->take_u8("--trace");
  ASSERT_TRUE(u8.ok());
  EXPECT_FALSE(u8->has_value());
  const auto u64 = set->take_u64("--seconds");
  ASSERT_TRUE(u64.ok());
  EXPECT_FALSE(u64->has_value());
}

// Either name is accepted because the order of leftovers is not fixed here, but whole-string
// equality rules out a message listing both.
TEST(OptionFinish, NamesExactlyOneOfSeveralLeftovers) {
  auto set = parse_options(Args{"--one", "1", "--two", "2"});
  ASSERT_TRUE(set.ok());
  const auto finished = std::move(*set).finish();
  ASSERT_FALSE(finished.ok());
  EXPECT_TRUE(finished.error() == "unknown option --one" || finished.error() == "unknown option --two")
      << finished.error();
}

}  // namespace
}  // namespace corvessa
