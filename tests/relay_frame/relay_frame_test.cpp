/*
 * Checks the relay's frame codec against a shared table of hand-written frames, then against
 * tables of edge cases. The golden table drives encoding, decoding, the in-place reading of a
 * Datagram's peer and the test that cuts frames short, so a row added there reaches all four. The
 * whole-datagram check is held to the decoder's verdict, round trips tie the tag byte to the order
 * of the variant, and the closing tests cover the cutting of over-long strings and the escaped
 * text form. The tests share no mutable state, so they can run in any order.
 */
#include "relay_frame/relay_frame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "common/display_text.hpp"
#include "support/hex.hpp"

namespace corvessa {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = FrameError::Kind;

using testing::hex;

// ------------------------------------------------------------ golden frames

struct Golden {
  // Goes into SCOPED_TRACE, so a failure inside a table loop names its row.
  const char* name;
  RelayMessage message;
  // Hex text that hex() turns into bytes; the spaces group it by field. Numbers are big-endian, so
  // src_port 6112 (0x17E0) is written 17 E0.
  const char* frame;
};

// The table is built on the first call and handed out by const reference, so the tests share one
// copy and cannot alter each other's rows.
const std::vector<Golden>& golden_frames() {
  static const std::vector<Golden> cases = {
      // tag | version | room len | "x" | player len | "yz"
      {"Hello", Hello{1, "x", "yz"}, "01  00 01  00 01 78  00 02 79 7A"},
      {"Hello empty strings", Hello{1, "", ""}, "01  00 01  00 00  00 00"},
      // tag | peer
      {"Welcome", Welcome{3}, "02  00 03"},
      // tag | peer | player len | "ab"
      {"PeerJoined", PeerJoined{4, "ab"}, "03  00 04  00 02 61 62"},
      {"PeerLeft", PeerLeft{65535}, "04  FF FF"},
      // tag | peer | src_port 6112 | dst_port 10247 | payload len | payload
      {"Datagram", Datagram{1, 6112, 10247, {7, 0, 255}}, "05  00 01  17 E0  28 07  00 00 00 03  07 00 FF"},
      {"Datagram empty", Datagram{EVERY_PEER, 0, 0, {}}, "05  FF FF  00 00  00 00  00 00 00 00"},
      // tag | message len | "no"
      {"Error", Error{"no"}, "06  00 02 6E 6F"},
      // "é" is two bytes on the wire
      {"Error non-ASCII", Error{"\xC3\xA9"}, "06  00 02 C3 A9"},
  };
  return cases;
}

// Comparing with literal bytes catches what a round trip cannot: an encoder and a decoder that
// share the same mistake, such as swapped bytes, still agree with each other.
TEST(RelayFrameGolden, EncodesByteForByte) {
  for (const auto& c : golden_frames()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_frame(c.message), hex(c.frame));
  }
}

TEST(RelayFrameGolden, DecodesToTheMessage) {
  for (const auto& c : golden_frames()) {
    SCOPED_TRACE(c.name);
    const Bytes frame = hex(c.frame);
    const DecodeResult result = decode_frame(frame);
    // Must be an ASSERT, because the message is dereferenced below and reading an empty optional
    // is undefined behaviour.
    ASSERT_TRUE(result.message.has_value());
    EXPECT_FALSE(result.error.has_value());
    EXPECT_EQ(*result.message, c.message);
  }
}

// Uses PROTOCOL_VERSION where the golden rows write a literal 1, so changing the constant fails
// here. The ten bytes are tag 1, version 2, room length 2, room 1, player length 2 and player 2.
TEST(RelayFrameGolden, HelloIsTheTenBytesTheRelayExpects) {
  const Bytes expected = {0x01, 0x00, 0x01, 0x00, 0x01, 0x78, 0x00, 0x02, 0x79, 0x7A};
  const Bytes frame = encode_frame(Hello{PROTOCOL_VERSION, "x", "yz"});
  // Stops the test on a wrong size, since the loop below indexes the frame by the length of the
  // expected bytes.
  ASSERT_EQ(frame.size(), 10u);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(frame[i], expected[i]) << "byte " << i;
}

// ------------------------------------------------------------ a Datagram in place

TEST(RelayFrameDatagramInPlace, GoldenDatagramsNameTheirPeer) {
  for (const auto& c : golden_frames()) {
    // get_if yields null for the other message types, which are skipped: the golden table mixes
    // all of them.
    const auto* datagram = std::get_if<Datagram>(&c.message);
    if (!datagram) continue;
    SCOPED_TRACE(c.name);
    const auto destination = datagram_destination(hex(c.frame));
    ASSERT_TRUE(destination.ok()) << destination.error();
    EXPECT_EQ(*destination, datagram->peer);
  }
}

// The same two bytes hold the destination on the way in and the sender on the way out. Each row
// gives the frame before and after, for example peer 00 03 becoming 00 07.
TEST(RelayFrameDatagramInPlace, RewritesThePeerFieldAndNothingElse) {
  const struct {
    const char* name;
    const char* frame;
    std::uint16_t destination;
    std::uint16_t sender;
    const char* rewritten;
  } cases[] = {
      // tag | peer | src_port 6112 | dst_port 10247 | payload len | payload
      {"to one peer", "05  00 03  17 E0  28 07  00 00 00 01  2A", 3, 7,
       "05  00 07  17 E0  28 07  00 00 00 01  2A"},
      {"to the room, header alone", "05  FF FF  00 00  00 00  00 00 00 00", EVERY_PEER, 252,
       "05  00 FC  00 00  00 00  00 00 00 00"},
      // Both bytes of the field, in network order.
      {"high byte", "05  01 02  00 05  00 06  00 00 00 00", 0x0102, 0x0A0B,
       "05  0A 0B  00 05  00 06  00 00 00 00"},
      // The payload length is not looked at: a frame the decoder would
      // refuse still has a peer field.
      {"payload shorter than announced", "05  00 02  00 00  00 00  00 00 00 09", 2, 0,
       "05  00 00  00 00  00 00  00 00 00 09"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A mutable copy per row, because set_datagram_sender edits the frame it is given.
    Bytes frame = hex(c.frame);
    const auto destination = datagram_destination(frame);
    ASSERT_TRUE(destination.ok()) << destination.error();
    EXPECT_EQ(*destination, c.destination);
    const Status rewritten = set_datagram_sender(frame, c.sender);
    ASSERT_TRUE(rewritten.ok()) << rewritten.error();
    // Compares the whole frame rather than the two peer bytes, so a write that strays into the
    // tag, the ports or the payload fails too.
    EXPECT_EQ(frame, hex(c.rewritten));
    // Reads the field back through the accessor, so reader and writer must agree on its place and
    // byte order.
    const auto again = datagram_destination(frame);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, c.sender);
  }
}

// The decoder serves as the reference: is_whole_datagram must be true exactly when decode_frame
// yields a Datagram. The rows therefore carry no expected value, and a new one needs nothing but
// its bytes.
TEST(RelayFrameDatagramInPlace, WholeDatagramAgreesWithTheDecoder) {
  // 14 bytes: an 11-byte header (tag 1, peer 2, two ports of 2, payload length 4) and 3 bytes of
  // payload.
  const Bytes good = encode_frame(Datagram{7, 6112, 10247, {1, 2, 3}});
  std::vector<Bytes> cases = {
      good,
      encode_frame(Datagram{EVERY_PEER, 6112, 10247, {}}),        // empty payload: exactly 11 bytes
      encode_frame(Datagram{1, 6112, 10247, Bytes(65507, 9)}),  // largest
      {},
      {5},
      {5, 0, 1, 0, 2, 0, 3, 0, 0, 0},        // 10 bytes: one short of a header
      {5, 0, 1, 0, 2, 0, 3, 0, 0, 0, 1},     // announces a byte it lacks
      {5, 0, 1, 0, 2, 0, 3, 0, 0, 0, 0, 9},  // one byte more than announced
      {5, 0, 1, 0, 2, 0, 3, 0xFF, 0xFF, 0xFF, 0xFF},
      encode_frame(Hello{1, "r", "p"}),
      encode_frame(Welcome{3}),
  };
  auto tag_changed = good;
  // Well formed except for the tag. Read as an Error, the peer bytes 00 07 become a text length of
  // 7 while 11 bytes follow, so the decoder refuses it as well.
  tag_changed[0] = 6;
  cases.push_back(tag_changed);
  for (const auto& frame : cases) {
    const auto decoded = decode_frame(frame);
    // Tests that a message is present before looking at its type; a refused frame has none to
    // dereference.
    const bool decoder_says = decoded.message && std::holds_alternative<Datagram>(*decoded.message);
    EXPECT_EQ(is_whole_datagram(frame), decoder_says) << frame.size() << " bytes";
  }
  // The loop would also pass if both functions refused everything, so one frame is required to be
  // accepted.
  EXPECT_TRUE(is_whole_datagram(good));
}

// Pins which complaint wins. A 3-byte Welcome is shorter than a Datagram header yet is reported by
// its tag, so the tag is judged before the length; an empty frame has no tag and counts as
// truncated. Both in-place functions must give the same text.
TEST(RelayFrameDatagramInPlace, RefusesShortFramesAndOtherMessages) {
  const struct {
    const char* name;
    const char* frame;
    const char* error;
  } cases[] = {
      {"empty", "", "frame truncated"},
      {"tag alone", "05", "frame truncated"},
      {"header less one byte", "05  00 01  17 E0  28 07  00 00 00", "frame truncated"},
      {"Welcome", "02  00 03", "not a Datagram frame (tag 2)"},
      // As long as a Datagram header, and a peer where a Datagram has one.
      {"PeerLeft padded to a header's size", "04  00 03  00 00  00 00  00 00 00 00", "not a Datagram frame (tag 4)"},
      {"unknown tag", "07  00 03  17 E0  28 07  00 00 00 00", "not a Datagram frame (tag 7)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes original = hex(c.frame);
    const auto destination = datagram_destination(original);
    ASSERT_FALSE(destination.ok());
    EXPECT_EQ(destination.error(), c.error);
    // A second copy, so that the final comparison can show that a refused rewrite leaves the bytes
    // untouched.
    Bytes frame = original;
    const Status rewritten = set_datagram_sender(frame, 9);
    ASSERT_FALSE(rewritten.ok());
    EXPECT_EQ(rewritten.error(), c.error);
    EXPECT_EQ(frame, original);
  }
}

// ------------------------------------------------------------ decoding

struct DecodeCase {
  const char* name;
  const char* frame;
  // Each row fills exactly one of this and error, and the test compares both, so a result that
  // carried a message together with an error would fail.
  std::optional<RelayMessage> message;  // expected on success
  std::optional<FrameError> error;      // expected on failure
};

// In these tables a tag is passed with UnknownTag; the other kinds leave it at 0.
FrameError err(Kind kind, std::uint8_t tag = 0) { return FrameError{kind, tag}; }

TEST(RelayFrameDecode, EdgeCases) {
  // The rows also fix the order of the checks. A string's length is compared with the bytes left
  // before its text is validated, fields are checked from first to last, and trailing bytes are
  // looked for at the end. So 06 00 01 FF 00 is BadUtf8, not TrailingBytes. The length 2^32-1
  // guards against wrapping: adding the 11 header bytes in 32 bits would give 10, which seems to
  // fit the 12-byte frame.
  const std::vector<DecodeCase> cases = {
      {"empty input", "", std::nullopt, err(Kind::Truncated)},
      {"tag 0", "00", std::nullopt, err(Kind::UnknownTag, 0)},
      {"tag 7", "07", std::nullopt, err(Kind::UnknownTag, 7)},
      {"tag 255 with a body", "FF 00 01", std::nullopt, err(Kind::UnknownTag, 255)},

      {"Welcome without low byte of peer", "02 00", std::nullopt, err(Kind::Truncated)},
      {"Welcome", "02 00 05", Welcome{5}, std::nullopt},
      {"Welcome plus one byte", "02 00 05 00", std::nullopt, err(Kind::TrailingBytes)},
      {"PeerLeft tag only", "04", std::nullopt, err(Kind::Truncated)},
      {"PeerLeft", "04 01 02", PeerLeft{0x0102}, std::nullopt},
      {"PeerLeft plus one byte", "04 01 02 FF", std::nullopt, err(Kind::TrailingBytes)},

      {"Hello tag only", "01", std::nullopt, err(Kind::Truncated)},
      {"Hello half a version", "01 00", std::nullopt, err(Kind::Truncated)},
      {"Hello without room length", "01 00 01", std::nullopt, err(Kind::Truncated)},
      {"Hello half a room length", "01 00 01 00", std::nullopt, err(Kind::Truncated)},
      {"Hello room longer than frame", "01 00 01 00 02 78", std::nullopt, err(Kind::Truncated)},
      {"Hello without player length", "01 00 01 00 01 78", std::nullopt, err(Kind::Truncated)},
      {"Hello player longer than frame", "01 00 01 00 01 78 00 03 79 7A", std::nullopt, err(Kind::Truncated)},
      {"Hello minimum", "01 00 02 00 00 00 00", Hello{2, "", ""}, std::nullopt},
      {"Hello plus one byte", "01 00 01 00 01 78 00 02 79 7A 00", std::nullopt, err(Kind::TrailingBytes)},
      // The room is checked before the player is looked at.
      {"Hello bad room, truncated player", "01 00 01 00 01 FF 00 09", std::nullopt, err(Kind::BadUtf8)},
      {"Hello truncated room hides bad bytes", "01 00 01 00 05 FF", std::nullopt, err(Kind::Truncated)},
      {"Hello bad player", "01 00 01 00 01 78 00 01 80", std::nullopt, err(Kind::BadUtf8)},

      {"PeerJoined without player length", "03 00 01", std::nullopt, err(Kind::Truncated)},
      {"PeerJoined player cut short", "03 00 01 00 03 61 62", std::nullopt, err(Kind::Truncated)},
      {"PeerJoined character cut in half", "03 00 01 00 01 C3", std::nullopt, err(Kind::BadUtf8)},
      {"PeerJoined", "03 00 01 00 01 61", PeerJoined{1, "a"}, std::nullopt},

      {"Datagram of 10 bytes", "05 00 01 17 E0 17 E0 00 00 00", std::nullopt, err(Kind::Truncated)},
      {"Datagram of 11 bytes, length 0", "05 00 01 17 E0 17 E0 00 00 00 00", Datagram{1, 6112, 6112, {}},
       std::nullopt},
      {"Datagram length beyond frame", "05 00 01 17 E0 17 E0 00 00 00 05 01 02 03 04", std::nullopt,
       err(Kind::Truncated)},
      {"Datagram length 2^32-1", "05 00 01 17 E0 17 E0 FF FF FF FF 01", std::nullopt, err(Kind::Truncated)},
      {"Datagram one byte more than announced", "05 00 01 17 E0 17 E0 00 00 00 01 AA BB", std::nullopt,
       err(Kind::TrailingBytes)},
      {"Datagram payload is not text", "05 00 02 00 01 00 02 00 00 00 02 FF FE", Datagram{2, 1, 2, {0xFF, 0xFE}},
       std::nullopt},

      {"Error tag only", "06", std::nullopt, err(Kind::Truncated)},
      {"Error half a length", "06 00", std::nullopt, err(Kind::Truncated)},
      {"Error empty message", "06 00 00", Error{""}, std::nullopt},
      {"Error message missing", "06 00 01", std::nullopt, err(Kind::Truncated)},
      {"Error lone continuation byte", "06 00 01 80", std::nullopt, err(Kind::BadUtf8)},
      {"Error overlong slash", "06 00 02 C0 AF", std::nullopt, err(Kind::BadUtf8)},
      {"Error UTF-16 surrogate", "06 00 03 ED A0 80", std::nullopt, err(Kind::BadUtf8)},
      {"Error above U+10FFFF", "06 00 04 F4 90 80 80", std::nullopt, err(Kind::BadUtf8)},
      {"Error bad text then trailing byte", "06 00 01 FF 00", std::nullopt, err(Kind::BadUtf8)},
      {"Error plus one byte", "06 00 00 00", std::nullopt, err(Kind::TrailingBytes)},
      {"Error NUL is valid text", "06 00 01 00", Error{std::string(1, '\0')}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes frame = hex(c.frame);
    const DecodeResult result = decode_frame(frame);
    // Compares the optionals themselves, so an unexpected message fails just as a missing one
    // does.
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(result.error, c.error);
  }
}

TEST(RelayFrameDecode, EveryShorterPrefixOfAFrameIsTruncated) {
  // Cutting a valid frame anywhere must never be mistaken for a message.
  for (const auto& c : golden_frames()) {
    SCOPED_TRACE(c.name);
    const Bytes frame = hex(c.frame);
    // Stops before the full size, since the uncut frame is valid; n = 0 covers empty input.
    // Cutting the non-ASCII Error after C3 must still give Truncated, not BadUtf8, because its
    // length announces 2 bytes and 1 is left.
    for (std::size_t n = 0; n < frame.size(); ++n) {
      const DecodeResult result = decode_frame(std::span(frame.data(), n));
      EXPECT_EQ(result.error, err(Kind::Truncated)) << "prefix of " << n << " bytes";
    }
  }
}

// The tag must appear as a decimal number. Streaming a std::uint8_t directly would print a
// character instead, which the rows for 0, 7 and 255 would reveal.
TEST(RelayFrameDecode, ErrorTexts) {
  const std::vector<std::pair<FrameError, std::string>> cases = {
      {err(Kind::Truncated), "frame truncated"},
      {err(Kind::TrailingBytes), "trailing bytes after frame"},
      {err(Kind::UnknownTag, 0), "unknown frame tag 0"},
      {err(Kind::UnknownTag, 7), "unknown frame tag 7"},
      {err(Kind::UnknownTag, 255), "unknown frame tag 255"},
      {err(Kind::BadUtf8), "string is not valid UTF-8"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(to_string(error), text);
}

// ------------------------------------------------------------ round trip

TEST(RelayFrameRoundTrip, EveryVariantDecodesToAnEqualMessage) {
  Bytes large(MAX_DATAGRAM_PAYLOAD);
  // The factor 7 is odd, so the low byte runs through all 256 values before repeating, and a
  // payload shifted by a few bytes compares unequal. For i = 37 the product 259 is stored as 3.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7);
  // Mixes default-constructed messages with the limits of the fields: peers 0 and 65535, strings
  // of exactly 65535 bytes that must pass uncut, and the largest payload. The string with a NUL
  // needs its length of 10 given, or the constructor would stop after "nul".
  const std::vector<RelayMessage> messages = {
      Hello{},
      Hello{65535, "room with spaces", "Ærøskøbing \xF0\x9F\x8E\xB2"},
      Hello{1, std::string(65535, 'r'), std::string(65535, 'p')},
      Welcome{0},
      Welcome{252},
      PeerJoined{7, "quote \" backslash \\ tab \t"},
      PeerJoined{65535, ""},
      PeerLeft{0},
      PeerLeft{253},
      Datagram{},
      Datagram{EVERY_PEER, 10247, 10247, Bytes(432, 0xAB)},
      Datagram{3, 65535, 1, large},
      Error{"room is full"},
      Error{std::string("nul\0inside", 10)},
  };
  // One slot per alternative of the variant. A type added to RelayMessage without a row above
  // leaves its slot false and fails the check after the loop.
  std::vector<bool> seen(std::variant_size_v<RelayMessage>);
  for (const auto& message : messages) {
    SCOPED_TRACE(message_name(message));
    seen[message.index()] = true;
    const Bytes frame = encode_frame(message);
    // The tag is the variant index plus one: Hello is index 0 with tag 1, Error index 5 with tag
    // 6. Reordering the alternatives of RelayMessage would therefore break this link to the wire
    // format.
    EXPECT_EQ(frame.at(0), message.index() + 1) << "tag byte";
    const DecodeResult result = decode_frame(frame);
    // The error is dereferenced only when the assertion fails, and then relies on decode_frame
    // setting an error whenever it returns no message.
    ASSERT_TRUE(result.message.has_value()) << to_string(*result.error);
    EXPECT_EQ(*result.message, message);
    EXPECT_EQ(encode_frame(*result.message), frame);
  }
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "variant " << i << " not covered";
}

TEST(RelayFrameRoundTrip, MessageNames) {
  const std::vector<std::pair<RelayMessage, std::string>> cases = {
      {Hello{}, "Hello"},     {Welcome{}, "Welcome"},   {PeerJoined{}, "PeerJoined"},
      {PeerLeft{}, "PeerLeft"}, {Datagram{}, "Datagram"}, {Error{}, "Error"},
  };
  for (const auto& [message, name] : cases) EXPECT_EQ(message_name(message), name);
}

// ------------------------------------------------------------ long strings

// A string that does not fit the 16-bit length is cut at the last whole
// character at or below 65535 bytes, so the frame still decodes.
TEST(RelayFrameLongStrings, CutAtACharacterBoundary) {
  const std::string euro = "\xE2\x82\xAC";        // 3 bytes
  const std::string dice = "\xF0\x9F\x8E\xB2";    // 4 bytes
  const std::string e_acute = "\xC3\xA9";         // 2 bytes
  struct Case {
    const char* name;
    std::string text;
    // Also the number of leading bytes of the text that must survive unchanged.
    std::size_t kept;  // expected length field
  };
  // With 65534 letters before a 2-byte character, that character would end at byte 65536, one past
  // the limit, so it is dropped whole and 65534 bytes remain. With 65533 letters it ends exactly
  // at 65535 and stays. The 3-byte and 4-byte rows repeat this with the limit falling at different
  // points inside the character.
  const std::vector<Case> cases = {
      {"exactly 65535 ASCII bytes", std::string(65535, 'a'), 65535},
      {"70000 ASCII bytes", std::string(70000, 'a'), 65535},
      {"2-byte character across the limit", std::string(65534, 'a') + e_acute + "tail", 65534},
      {"2-byte character ending at the limit", std::string(65533, 'a') + e_acute + "tail", 65535},
      {"3-byte character across the limit (1 byte over)", std::string(65533, 'a') + euro, 65533},
      {"3-byte character across the limit (2 bytes over)", std::string(65534, 'a') + euro, 65534},
      {"4-byte character across the limit", std::string(65532, 'a') + dice + "tail", 65532},
      {"4-byte character ending at the limit", std::string(65531, 'a') + dice + "tail", 65535},
      {"only 2-byte characters", [&] {
         // Reaches 70000 bytes in steps of 2. The limit 65535 is odd, so the last whole character
         // ends at 65534.
         std::string s;
         while (s.size() < 70000) s += e_acute;
         return s;
       }(), 65534},
      // Not UTF-8 at all: there is no boundary to keep, so it is cut like ASCII.
      {"continuation bytes only", std::string(70000, '\x80'), 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Error holds a single string, so its frame is one tag byte, two length bytes and the text;
    // hence the offset 3 in the checks below.
    const Bytes frame = encode_frame(Error{c.text});
    ASSERT_EQ(frame.size(), 3 + c.kept);
    // The shift binds tighter than the OR, so this rebuilds the big-endian length: FF FE gives
    // 65534.
    EXPECT_EQ(std::size_t{frame[1]} << 8 | frame[2], c.kept);
    EXPECT_EQ(std::string(frame.begin() + 3, frame.end()), c.text.substr(0, c.kept)) << "first bytes kept unchanged";
    // The row of bare continuation bytes can be encoded but is not valid UTF-8, which the decoder
    // refuses, so the decoding check is left out for it.
    if (c.text.front() != '\x80') {
      const DecodeResult result = decode_frame(frame);
      ASSERT_TRUE(result.message.has_value());
      EXPECT_EQ(*result.message, RelayMessage(Error{c.text.substr(0, c.kept)}));
    }
  }
}

// The length field must match the bytes really written. If all 70000 bytes followed a length of
// 65535, the decoder would look for the player's length among the remaining letters.
TEST(RelayFrameLongStrings, LaterFieldsFollowACutString) {
  const Hello hello{1, std::string(70000, 'r'), "after"};
  const Bytes frame = encode_frame(hello);
  ASSERT_EQ(frame.size(), 1 + 2 + 2 + 65535 + 2 + 5u);
  const DecodeResult result = decode_frame(frame);
  ASSERT_TRUE(result.message.has_value());
  EXPECT_EQ(*result.message, RelayMessage(Hello{1, std::string(65535, 'r'), "after"}));
}

// ------------------------------------------------------------ text form

TEST(RelayFrameText, Messages) {
  // Payload bytes are listed in decimal, and strings are quoted and escaped even when empty.
  const std::vector<std::pair<RelayMessage, std::string>> cases = {
      {Hello{1, "x", "yz"}, R"(Hello { version: 1, room: "x", player: "yz" })"},
      {Welcome{3}, "Welcome { peer: 3 }"},
      {PeerJoined{65535, "Ann"}, R"(PeerJoined { peer: 65535, player: "Ann" })"},
      {PeerLeft{4}, "PeerLeft { peer: 4 }"},
      {Datagram{1, 6112, 6112, {7, 0, 255}}, "Datagram { peer: 1, src_port: 6112, dst_port: 6112, payload: [7, 0, 255] }"},
      {Datagram{0, 0, 10247, {}}, "Datagram { peer: 0, src_port: 0, dst_port: 10247, payload: [] }"},
      {Datagram{2, 1, 1, {42}}, "Datagram { peer: 2, src_port: 1, dst_port: 1, payload: [42] }"},
      {Error{""}, R"(Error { message: "" })"},
      {Error{"room refused"}, R"(Error { message: "room refused" })"},
  };
  for (const auto& [message, text] : cases) EXPECT_EQ(to_string(message), text);
}

TEST(RelayFrameText, OptionalMessage) {
  EXPECT_EQ(to_string(std::optional<RelayMessage>()), "None");
  EXPECT_EQ(to_string(std::optional<RelayMessage>(PeerLeft{4})), "Some(PeerLeft { peer: 4 })");
}

TEST(RelayFrameText, StringEscapes) {
  struct Case {
    std::string text;
    std::string shown;  // between the quotes
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"say \"hi\"", R"(say \"hi\")"},
      {"a\\b", R"(a\\b)"},
      {std::string(1, '\0'), R"(\0)"},
      {"\t\r\n", R"(\t\r\n)"},
      {"\x01", R"(\u{1})"},
      {"\x0b\x0c", R"(\u{b}\u{c})"},
      {"\x1b[0m", R"(\u{1b}[0m)"},
      {"\x1f", R"(\u{1f})"},
      {"\x7f", R"(\u{7f})"},
      {"\xC2\x80", R"(\u{80})"},             // first C1 control
      {"\xC2\x85", R"(\u{85})"},             // NEL
      {"\xC2\x9F", R"(\u{9f})"},             // last C1 control
      {"\xC2\xA0", "\xC2\xA0"},              // no-break space is printable
      // Invisible format characters and line or paragraph separators have no
      // glyph; a name could hide text or break a trace line with them.
      {"\xC2\xAD", R"(\u{ad})"},              // soft hyphen
      {"\xD8\x9C", R"(\u{61c})"},             // Arabic letter mark
      {"\xE2\x80\x8B", R"(\u{200b})"},         // zero-width space
      {"\xE2\x80\x8F", R"(\u{200f})"},         // right-to-left mark
      {"a\xE2\x80\xAEgnp.exe", R"(a\u{202e}gnp.exe)"},  // right-to-left override
      {"\xE2\x80\xA8", R"(\u{2028})"},         // line separator
      {"\xE2\x80\xA9", R"(\u{2029})"},         // paragraph separator
      {"\xE2\x81\xA0\xE2\x81\xA9", R"(\u{2060}\u{2069})"},
      {"\xEF\xBB\xBF", R"(\u{feff})"},         // byte-order mark
      {"\xF3\xA0\x80\x81", R"(\u{e0001})"},     // language tag
      // Their printable neighbours stay as they are.
      {"\xE2\x80\xA7\xE2\x80\xB0", "\xE2\x80\xA7\xE2\x80\xB0"},
      {"\xE2\x80\x8A", "\xE2\x80\x8A"},    // hair space
      {" ~'", " ~'"},                        // edges of printable ASCII, apostrophe unescaped
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"\xF0\x9F\x8E\xB2", "\xF0\x9F\x8E\xB2"},
      {"a\x01" "b\\\"\n", R"(a\u{1}b\\\"\n)"},
      // Only strings made inside the program can be invalid; they show the
      // replacement character rather than raw bytes.
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    // Error serves as the carrier because its text form holds one string and nothing else that
    // varies.
    EXPECT_EQ(to_string(RelayMessage(Error{c.text})), "Error { message: \"" + c.shown + "\" }");
    // The same escaping on its own, for network texts shown outside the
    // text form: no quotes added around them.
    EXPECT_EQ(escape_text(c.text), c.shown);
  }
}

// One rule for what is unsafe or invisible: the codec's text form escapes
// a code point exactly when the display escaping does (each in its own
// quoting; '"' and '\\' are the codec's own).
TEST(RelayFrameText, EscapesExactlyWhatTheDisplayEscapes) {
  // Walks the whole Unicode range rather than samples, so a code point added to the escaping on
  // one side alone is found.
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;  // no UTF-8 for surrogates
    if (cp == '"' || cp == '\\') continue;
    std::string utf8;
    // Encodes the code point by hand in 1 to 4 bytes, 6 bits to each continuation byte. U+202E
    // takes the 3-byte branch: 0xE0 | 2 is E2, the middle bits are 0 and give 80, and the low bits
    // 0x2E give AE.
    if (cp < 0x80) {
      utf8.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      utf8 += {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    } else if (cp < 0x10000) {
      utf8 += {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
               static_cast<char>(0x80 | (cp & 0x3F))};
    } else {
      utf8 += {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
               static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    }
    // The two functions write their escapes differently, so their outputs are not compared with
    // each other; each counts as escaping when it changes its input.
    const bool codec_escapes = escape_text(utf8) != utf8;
    const bool display_escapes = display_text(utf8) != utf8;
    // ASSERT ends the test at the first mismatch, where EXPECT could report more than a million.
    // The cast makes the code point print as a number, since C++20 deletes streaming of char32_t
    // to a narrow stream.
    ASSERT_EQ(codec_escapes, display_escapes) << std::hex << "U+" << static_cast<unsigned>(cp);
  }
}

}  // namespace
}  // namespace corvessa
