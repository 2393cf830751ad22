#include "system/quoting.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/text.hpp"

namespace corvessa {
namespace {

// How a Windows program splits the text after its own name into arguments
// (the CommandLineToArgvW rule), written independently of quote_argument so
// that the round trip checks one against the other:
//  - blanks and tabs outside double quotes separate arguments;
//  - 2n backslashes then a double quote give n backslashes, and the quote
//    opens or closes a quoted part;
//  - 2n+1 backslashes then a double quote give n backslashes and a quote;
//  - backslashes before anything else are literal;
//  - inside a quoted part, two double quotes give one literal quote.
std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> arguments;
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    std::string argument;
    bool quoted = false;
    while (i < line.size()) {
      const char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        std::size_t run = 0;
        while (i < line.size() && line[i] == '\\') {
          ++run;
          ++i;
        }
        if (i < line.size() && line[i] == '"') {
          argument.append(run / 2, '\\');
          if (run % 2 == 1) {
            argument.push_back('"');
            ++i;
          }
        } else {
          argument.append(run, '\\');
        }
      } else if (c == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          argument.push_back('"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        argument.push_back(c);
        ++i;
      }
    }
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

TEST(SplitCommandLine, FollowsTheWindowsRuleOnHandWrittenLines) {
  // The inverse is only as good as its own fidelity, so pin it to lines
  // whose splitting Windows documents.
  const struct {
    std::string_view line;
    std::vector<std::string> expected;
  } cases[] = {
      {R"("abc" d e)", {"abc", "d", "e"}},
      {R"(a\\\b d"e f"g h)", {R"(a\\\b)", "de fg", "h"}},
      {R"(a\\\"b c d)", {R"(a\"b)", "c", "d"}},
      {R"(a\\\\"b c" d e)", {R"(a\\b c)", "d", "e"}},
      {R"("a""b" c)", {R"(a"b)", "c"}},
      {"\"\" \t x", {"", "x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_command_line(c.line), c.expected) << c.line;
}

TEST(QuoteArgument, WritesTheDocumentedForms) {
  const struct {
    std::string_view argument;
    std::string_view quoted;
  } cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {R"(C:\Games\Tessaryn\)", R"(C:\Games\Tessaryn\)"},  // no blank: untouched
      {"a \\", R"("a \\")"},                                // trailing backslash doubled
      {"a b", R"("a b")"},
      {"tab\there", "\"tab\there\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(x\"y)", R"("x\\\"y")"},          // one backslash before a quote: 2n+1 = 3
      {R"(x\\"y)", R"("x\\\\\"y")"},       // two backslashes before a quote: 5
      {R"(a\b c)", R"("a\b c")"},          // backslash before a letter stays single
      {R"(C:\My Games\)", R"("C:\My Games\\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_argument(c.argument), c.quoted) << c.argument;
}

TEST(QuoteArgument, RoundTripsThroughTheWindowsSplitter) {
  const std::vector<std::string> nasty = {
      "",
      " ",
      "  ",
      "\t",
      "a b",
      "\"",
      "\"\"",
      "\\",
      "\\\\",
      "a\\",
      "a \\",
      "a \\\\\\",
      "\\\"",
      "\\\\\"",
      "\\\\\\\"x\\",
      "\"quoted\"",
      "end quote\"",
      "C:\\Program Files (x86)\\Tessaryn\\",
      "\\\\server\\share\\",
      "Zo\xC3\xAB \xE2\x80\x99s \xF0\x9F\x8E\xAE",
      "--name",
      "line\nbreak",
      "tab\tand \"quote\\\" \\\\",
  };
  for (const auto& argument : nasty) {
    EXPECT_EQ(split_command_line(quote_argument(argument)), std::vector<std::string>{argument}) << argument;
  }
  EXPECT_EQ(split_command_line(join_command_line(nasty)), nasty);
}

TEST(QuoteArgument, RoundTripsRandomArgumentsOfTheTrickyCharacters) {
  // The characters that matter to the rule, in random runs; a fixed seed keeps
  // every run of the test the same.
  const std::string alphabet[] = {"a", " ", "\t", "\"", "\\", "\xC3\xA9"};
  std::mt19937 random(20261215);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(alphabet) - 1);
  std::uniform_int_distribution<int> length(0, 12);
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> arguments(1 + round % 4);
    for (auto& argument : arguments) {
      for (int n = length(random); n > 0; --n) argument += alphabet[pick(random)];
    }
    ASSERT_EQ(split_command_line(join_command_line(arguments)), arguments);
  }
}

TEST(JoinCommandLine, SeparatesWithSingleBlanks) {
  EXPECT_EQ(join_command_line(std::vector<std::string>{}), "");
  EXPECT_EQ(join_command_line(std::vector<std::string>{"--room", "my room", ""}), R"(--room "my room" "")");
}

TEST(PowershellQuote, DoublesEverySingleQuoteKind) {
  const struct {
    std::string_view text;
    std::string_view quoted;
  } cases[] = {
      {"", "''"},
      {"Bob's", "'Bob''s'"},
      {"''", "''''''"},
      {"\xE2\x80\x98", "'\xE2\x80\x98\xE2\x80\x98'"},  // U+2018
      {"Bob\xE2\x80\x99s", "'Bob\xE2\x80\x99\xE2\x80\x99s'"},  // U+2019
      {"\xE2\x80\x9A\xE2\x80\x9B", "'\xE2\x80\x9A\xE2\x80\x9A\xE2\x80\x9B\xE2\x80\x9B'"},  // U+201A, U+201B
      // Neighbours that PowerShell does not treat as quotes stay single.
      {"\xE2\x80\x9C\xE2\x80\x97", "'\xE2\x80\x9C\xE2\x80\x97'"},  // U+201C, U+2017
      {"$env:WINDIR `n \"x\"", "'$env:WINDIR `n \"x\"'"},
  };
  for (const auto& c : cases) EXPECT_EQ(powershell_quote(c.text), c.quoted) << c.text;
}

std::string base64_of(std::string_view text) {
  return base64_encode(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

TEST(Base64Encode, MatchesTheStandardTestVectors) {
  const struct {
    std::string_view input;
    std::string_view output;
  } vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF", "+/8="},  // the last two letters of the alphabet
  };
  for (const auto& v : vectors) EXPECT_EQ(base64_of(v.input), v.output) << v.input;
}

// A decoder written for the test, to read back what powershell_arguments made.
std::vector<unsigned char> base64_decode(std::string_view text) {
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<unsigned char> out;
  unsigned bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=') break;
    const auto value = alphabet.find(c);
    EXPECT_NE(value, std::string_view::npos) << "not base64: " << c;
    bits = (bits << 6) | static_cast<unsigned>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<unsigned char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

TEST(Base64Encode, RoundTripsEveryByteAtEveryPadding) {
  std::vector<unsigned char> bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<unsigned char>(255 - i));
  for (std::size_t length : {253u, 254u, 255u, 256u}) {
    const std::span<const unsigned char> part(bytes.data(), length);
    const std::string text = base64_encode(part);
    EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(base64_decode(text), std::vector<unsigned char>(part.begin(), part.end()));
  }
}

TEST(PowershellArguments, CarryTheScriptAsUtf16LittleEndianBase64) {
  const std::string script = "Write-Output 'Zo\xC3\xAB \xF0\x9F\x8E\xAE'\r\nexit 3";
  const auto arguments = powershell_arguments(script);
  ASSERT_EQ(arguments.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(arguments.begin(), arguments.begin() + 5),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand"}));
  // None of the six needs quoting, so the command line carries them as they are.
  for (const auto& argument : arguments) EXPECT_EQ(quote_argument(argument), argument);

  const auto bytes = base64_decode(arguments[5]);
  ASSERT_EQ(bytes.size() % 2, 0u);
  std::u16string units;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    units.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
  }
  EXPECT_EQ(utf16_to_utf8(units), script);
  // 'W' first, low byte first, no byte-order mark; the emoji as a surrogate pair.
  EXPECT_EQ(bytes[0], 'W');
  EXPECT_EQ(bytes[1], 0);
  EXPECT_NE(units.find(u"\xD83C\xDFAE"), std::u16string::npos);
}

TEST(PowershellArguments, EmptyScriptGivesEmptyBase64) {
  EXPECT_EQ(powershell_arguments("").back(), "");
}

}  // namespace
}  // namespace corvessa
