/*
 * Checks the announcement record and its stamping against raw bytes. A test typically builds a
 * record, patterned or all zero, puts UTF-16 names into it with put_units, and turns it into an
 * Announcement through from(); it then runs an operation and compares the decoded text or the
 * complete bytes with an expectation worked out by hand. Comparing whole records after a write is
 * what exposes a stray byte. The stamping tests work on plain buffers instead, since
 * stamp_announcement takes and returns bytes.
 */
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "announce/announce.hpp"

namespace corvessa {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Field = Announcement::Field;

// Byte ranges of the three names inside the record.
struct Range {
  std::size_t start;
  std::size_t end;
};
// Half-open ranges: end is the first byte after the field. At two bytes a unit the three hold 48,
// 21 and 128 units; bytes 96 to 101 belong to none of the names.
constexpr Range GAME_NAME{0, 96};
constexpr Range HOST_NAME{102, 144};
constexpr Range MAP_NAME{144, 400};

// A record where every byte differs from its neighbours and none is zero, so
// any byte an operation wrongly touches shows up.
Bytes patterned_record() {
  Bytes b(ANNOUNCEMENT_SIZE);
  // Values run from 1 to 251, so they fit a byte and miss zero: i = 0 gives 1, i = 1 gives 8, and
  // i = 36 gives 1 + 252 % 251 = 2.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(1 + (i * 7) % 251);
  return b;
}

Announcement from(const Bytes& bytes) {
  auto a = Announcement::from_bytes(bytes);
  EXPECT_TRUE(a.has_value());
  // After a failed EXPECT the all-zero record takes over, so the test goes on without
  // dereferencing an empty optional.
  return a.value_or(*Announcement::from_bytes(Bytes(ANNOUNCEMENT_SIZE)));
}

Bytes bytes_of(const Announcement& a) { return Bytes(a.bytes().begin(), a.bytes().end()); }

// Writes UTF-16 code units low byte first, as the game does.
void put_units(Bytes& b, std::size_t at, const std::u16string& units) {
  // Adds no terminator and checks no bounds, so the caller keeps the units inside the field.
  // U+4E2D is stored as 2D 4E.
  for (const char16_t u : units) {
    b[at++] = static_cast<std::uint8_t>(u & 0xFF);
    b[at++] = static_cast<std::uint8_t>(u >> 8);
  }
}

std::string name_of(const std::string& raw) {
  std::string name = raw;
  for (char& ch : name) {
    // gtest allows only letters, digits and underscores in a parameter name, and the names in a
    // suite must differ, so two cases differing only in punctuation would clash. The cast matters
    // because isalnum is undefined for negative char values.
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

// --- from_bytes -------------------------------------------------------------

class FromBytesSize : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FromBytesSize, AcceptsExactlyTheRecordSize) {
  Bytes bytes(GetParam());
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13);
  const auto a = Announcement::from_bytes(bytes);
  ASSERT_EQ(a.has_value(), GetParam() == ANNOUNCEMENT_SIZE);
  if (a) {
    EXPECT_EQ(bytes_of(*a), bytes);
  }
}

// One byte either side of 432, plus 864, so that two records back to back are refused as well.
INSTANTIATE_TEST_SUITE_P(Sizes, FromBytesSize, testing::Values(0, 1, 431, 432, 433, 864));

TEST(Announcement, AllZeroRecordReadsAsEmptyNamesAndNoAddress) {
  const Announcement a = from(Bytes(ANNOUNCEMENT_SIZE, 0));
  EXPECT_EQ(a.read_text(Field::GameName), "");
  EXPECT_EQ(a.read_text(Field::HostName), "");
  EXPECT_EQ(a.read_text(Field::MapName), "");
  EXPECT_EQ(a.host_address(), (Ipv4{0, 0, 0, 0}));
}

TEST(Announcement, CopiesTheBytesItWasGiven) {
  Bytes bytes = patterned_record();
  const Announcement a = from(bytes);
  bytes[0] ^= 0xFF;
  EXPECT_NE(bytes_of(a), bytes);
}

// --- host address -----------------------------------------------------------

TEST(Announcement, HostAddressIsFourBytesAt412FirstOctetFirst) {
  Bytes bytes = patterned_record();
  bytes[412] = 192;
  bytes[413] = 168;
  bytes[414] = 1;
  bytes[415] = 20;
  Announcement a = from(bytes);
  EXPECT_EQ(a.host_address(), (Ipv4{192, 168, 1, 20}));

  a.set_host_address({10, 77, 0, 2});
  EXPECT_EQ(a.host_address(), (Ipv4{10, 77, 0, 2}));
  Bytes expected = bytes;
  expected[412] = 10;
  expected[413] = 77;
  expected[414] = 0;
  expected[415] = 2;
  EXPECT_EQ(bytes_of(a), expected);
}

// --- read_text --------------------------------------------------------------

struct FullFieldCase {
  Field field;
  Range range;
  char16_t unit;
  std::size_t units;
  std::string one_char;  // the unit as UTF-8
};

class FullField : public ::testing::TestWithParam<FullFieldCase> {};

TEST_P(FullField, ReadsToTheEndWithoutATerminator) {
  const FullFieldCase& c = GetParam();
  Bytes bytes = patterned_record();  // neighbours are non-zero too, so a read that runs over shows
  put_units(bytes, c.range.start, std::u16string(c.units, c.unit));
  std::string expected;
  // One character per unit, but the text can outgrow the field: 128 units of U+4E2D fill 256 bytes
  // and read as 128 * 3 = 384 bytes of UTF-8.
  for (std::size_t i = 0; i < c.units; ++i) expected += c.one_char;
  EXPECT_EQ(from(bytes).read_text(c.field), expected);
}

INSTANTIATE_TEST_SUITE_P(Fields, FullField,
                         testing::Values(FullFieldCase{Field::GameName, GAME_NAME, u'g', 48, "g"},
                                         FullFieldCase{Field::HostName, HOST_NAME, u'\u00E9', 21, "\xC3\xA9"},
                                         FullFieldCase{Field::MapName, MAP_NAME, u'\u4E2D', 128, "\xE4\xB8\xAD"},
                                         // the last units below the surrogate range and above it
                                         FullFieldCase{Field::HostName, HOST_NAME, u'\uD7FF', 21, "\xED\x9F\xBF"},
                                         FullFieldCase{Field::GameName, GAME_NAME, u'\uE000', 48, "\xEE\x80\x80"}));

TEST(Announcement, ReadStopsAtTheFirstZeroUnit) {
  Bytes bytes = patterned_record();
  // The letters carry zero bytes themselves (Z is 5A 00), so the end is a zero unit, not a zero
  // byte. Three units take six bytes, which is why the zero goes at start + 6.
  put_units(bytes, HOST_NAME.start, u"Zo\u00EB");
  put_units(bytes, HOST_NAME.start + 6, std::u16string(1, u'\0'));  // later units stay patterned
  put_units(bytes, GAME_NAME.start, std::u16string(1, u'\0'));
  const Announcement a = from(bytes);
  EXPECT_EQ(a.read_text(Field::HostName), "Zo\xC3\xAB");
  EXPECT_EQ(a.read_text(Field::GameName), "");
}

struct SurrogateCase {
  const char* name;
  std::u16string units;  // written at the start of the game name, then a zero unit
  std::string text;
};

// U+FFFD in UTF-8. It must be defined above the table that uses it, as these objects are
// initialised in the order they are written.
const std::string FFFD = "\xEF\xBF\xBD";

// A worked pair: D83C DFAE is 0x10000 + 0x3C * 0x400 + 0x3AE = U+1F3AE, in UTF-8 F0 9F 8E AE. A
// high unit pairs only with the unit right after it, so of two highs the first is replaced and the
// second pairs. Some literals are split before b, which would otherwise be read as another hex
// digit.
const SurrogateCase SURROGATE_CASES[] = {
    {"pair", u"a\xD83C\xDFAE" "b", "a\xF0\x9F\x8E\xAE" "b"},
    {"lone high at end", u"ab\xD83C", "ab" + FFFD},
    {"lone low", u"a\xDFAE" "b", "a" + FFFD + "b"},
    {"high then ordinary unit", u"\xD83Cx", FFFD + "x"},
    {"low then high", u"\xDFAE\xD83C", FFFD + FFFD},
    {"two highs then low", u"\xD83C\xD83C\xDFAE", FFFD + "\xF0\x9F\x8E\xAE"},
    {"first and last surrogate values", u"\xD800\xDC00\xDBFF\xDFFF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
};

class Surrogates : public ::testing::TestWithParam<SurrogateCase> {};

TEST_P(Surrogates, UnpairedOnesReadAsReplacementCharacter) {
  const SurrogateCase& c = GetParam();
  Bytes bytes(ANNOUNCEMENT_SIZE, 0);
  put_units(bytes, GAME_NAME.start, c.units);
  EXPECT_EQ(from(bytes).read_text(Field::GameName), c.text);
}

INSTANTIATE_TEST_SUITE_P(Cases, Surrogates, testing::ValuesIn(SURROGATE_CASES),
                         [](const auto& info) { return name_of(info.param.name); });

TEST(Announcement, LoneHighSurrogateEndingAFullFieldReadsAsReplacementCharacter) {
  Bytes bytes = patterned_record();
  // 20 + 1 units fill the field exactly, so the high half sits at bytes 142 and 143 and its
  // partner would have to come from the map name.
  put_units(bytes, HOST_NAME.start, std::u16string(20, u'h') + u'\xD83C');
  EXPECT_EQ(from(bytes).read_text(Field::HostName), std::string(20, 'h') + FFFD);
}

// --- write_text -------------------------------------------------------------

struct WriteCase {
  const char* name;
  Field field;
  Range range;
  std::string text;
  std::u16string units;  // what lands in the field, before the zero fill
};

// A name keeps one unit less than its field holds, 20 of 21 for the host and 47 of 48 for the
// game, to leave room for the zero. In the straddling case 19 letters leave one unit, which takes
// the high half D83C.
const WriteCase WRITE_CASES[] = {
    {"host name of thirty keeps twenty", Field::HostName, HOST_NAME, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123",
     u"ABCDEFGHIJKLMNOPQRST"},
    {"host name of exactly twenty", Field::HostName, HOST_NAME, "ABCDEFGHIJKLMNOPQRST", u"ABCDEFGHIJKLMNOPQRST"},
    {"game name cut at forty-seven", Field::GameName, GAME_NAME, std::string(60, 'x'), std::u16string(47, u'x')},
    {"empty host name", Field::HostName, HOST_NAME, "", u""},
    {"empty game name", Field::GameName, GAME_NAME, "", u""},
    {"relay host", Field::HostName, HOST_NAME, "RelayHost", u"RelayHost"},
    {"relay test game", Field::GameName, GAME_NAME, "Relay Test Game", u"Relay Test Game"},
    {"non-ascii", Field::HostName, HOST_NAME, "Zo\xC3\xAB \xE4\xB8\xAD", u"Zo\u00EB \u4E2D"},
    {"supplementary character", Field::GameName, GAME_NAME, "\xF0\x9F\x8E\xAE!", u"\xD83C\xDFAE!"},
    // The cut counts units, so a pair straddling it loses its low half.
    {"cut inside a pair", Field::HostName, HOST_NAME, std::string(19, 'a') + "\xF0\x9F\x8E\xAE",
     std::u16string(19, u'a') + u'\xD83C'},
    {"invalid utf-8 becomes replacement", Field::HostName, HOST_NAME, "a\xFF" "b", u"a\uFFFD" "b"},
};

class WriteText : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteText, ZeroesTheFieldThenWritesWhatFits) {
  const WriteCase& c = GetParam();
  Bytes before = patterned_record();  // a long old name: no zero unit anywhere
  Announcement a = from(before);
  a.write_text(c.field, c.text);

  Bytes expected = before;
  std::fill(expected.begin() + c.range.start, expected.begin() + c.range.end, 0);
  put_units(expected, c.range.start, c.units);
  const Bytes after = bytes_of(a);
  EXPECT_EQ(after, expected);
  // The last unit of the field is always left zero.
  EXPECT_EQ(after[c.range.end - 2], 0);
  EXPECT_EQ(after[c.range.end - 1], 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteText, testing::ValuesIn(WRITE_CASES),
                         [](const auto& info) { return name_of(info.param.name); });

TEST(Announcement, WrittenNamesReadBack) {
  Announcement a = from(patterned_record());
  a.write_text(Field::GameName, "Relay Test Game");
  a.write_text(Field::HostName, "RelayHost");
  EXPECT_EQ(a.read_text(Field::GameName), "Relay Test Game");
  EXPECT_EQ(a.read_text(Field::HostName), "RelayHost");
}

TEST(Announcement, ShortNameOverALongerOneLeavesNoTrace) {
  Bytes bytes(ANNOUNCEMENT_SIZE, 0);
  // 21 letters fill the field to its last unit, which leaves no zero unit in it.
  put_units(bytes, HOST_NAME.start, u"SomebodyWithALongName");
  Announcement a = from(bytes);
  a.write_text(Field::HostName, "RelayHost");
  EXPECT_EQ(a.read_text(Field::HostName), "RelayHost");
  const Bytes after = bytes_of(a);
  // RelayHost is 9 units, so the zeros must run from byte 102 + 18 = 120 up to 143.
  for (std::size_t i = HOST_NAME.start + 2 * 9; i < HOST_NAME.end; ++i) EXPECT_EQ(after[i], 0) << "byte " << i;
}

// --- stamp_announcement ----------------------------------------------------

struct StampCase {
  std::uint16_t port;
  std::size_t size;
  bool stamped;
};

class Stamp : public ::testing::TestWithParam<StampCase> {};

TEST_P(Stamp, RewritesOnlyTheHostAddressOfAnAnnouncement) {
  const StampCase& c = GetParam();
  Bytes sent(c.size);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(1 + (i * 7) % 251);
  const Bytes original = sent;
  const Ipv4 address{10, 77, 0, 9};

  const Bytes forwarded = stamp_announcement(c.port, sent, address);

  EXPECT_EQ(sent, original) << "the game's buffer must stay as sent";
  Bytes expected = original;
  if (c.stamped) std::copy(address.begin(), address.end(), expected.begin() + 412);
  EXPECT_EQ(forwarded, expected);
}

// Port and size must both match. A buffer of 431 bytes would still have room for the address at
// 412 to 415, yet stays untouched, and so does one of 433: the size is compared exactly, not as a
// lower bound.
INSTANTIATE_TEST_SUITE_P(Cases, Stamp,
                         testing::Values(StampCase{10247, 432, true}, StampCase{10247, 431, false},
                                         StampCase{10247, 433, false}, StampCase{10247, 0, false},
                                         StampCase{6112, 432, false}, StampCase{10248, 432, false},
                                         StampCase{6112, 431, false}),
                         [](const auto& info) {
                           return "port" + std::to_string(info.param.port) + "_size" + std::to_string(info.param.size);
                         });

}  // namespace
}  // namespace corvessa
