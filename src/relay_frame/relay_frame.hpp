// The relay protocol's six messages, their frame layout (big-endian, 16-bit
// length UTF-8 strings, 32-bit length payloads), the decoder's errors and the
// text form used in error texts and trace lines. Shared by the launcher and
// corvessa-relay. Pure: no I/O, no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace corvessa {

inline constexpr std::uint16_t PROTOCOL_VERSION = 1;
// Room-wide destination of a Datagram.
inline constexpr std::uint16_t EVERY_PEER = 65535;
// The seats of a room: a relay hands out peer ids 0 to ROOM_SEATS - 1, each
// of which has an address on the players' virtual LAN
// (packet/virtual_lan.hpp checks that the two agree).
inline constexpr std::size_t ROOM_SEATS = 253;
// What a relay takes in a Hello: a room name of 1 to 64 bytes, a player name
// of at most 64.
inline constexpr std::size_t MAX_ROOM_NAME_BYTES = 64;
inline constexpr std::size_t MAX_PLAYER_NAME_BYTES = 64;
// Largest UDP payload an IPv4 packet can carry; a Datagram frame holds at
// most this plus DATAGRAM_HEADER_SIZE bytes.
inline constexpr std::size_t MAX_DATAGRAM_PAYLOAD = 65507;
inline constexpr std::size_t DATAGRAM_HEADER_SIZE = 11;

struct Hello {
  std::uint16_t version = PROTOCOL_VERSION;
  std::string room;
  std::string player;
  bool operator==(const Hello&) const = default;
};
struct Welcome {
  std::uint16_t peer = 0;
  bool operator==(const Welcome&) const = default;
};
struct PeerJoined {
  std::uint16_t peer = 0;
  std::string player;
  bool operator==(const PeerJoined&) const = default;
};
struct PeerLeft {
  std::uint16_t peer = 0;
  bool operator==(const PeerLeft&) const = default;
};
struct Datagram {
  std::uint16_t peer = 0;
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  std::vector<std::uint8_t> payload;
  bool operator==(const Datagram&) const = default;
};
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};

// Variant order follows the tag bytes 1..6.
using RelayMessage = std::variant<Hello, Welcome, PeerJoined, PeerLeft, Datagram, Error>;

struct FrameError {
  enum class Kind { Truncated, TrailingBytes, UnknownTag, BadUtf8 };
  Kind kind;
  std::uint8_t tag = 0;  // UnknownTag only
  bool operator==(const FrameError&) const = default;
};

// "frame truncated", "trailing bytes after frame", "unknown frame tag {}",
// "string is not valid UTF-8".
std::string to_string(const FrameError& error);

// The frame for `message`, in one allocation. Strings longer than 65535 bytes
// are cut at the last whole UTF-8 character at or below 65535 bytes, so every
// frame we write decodes again (ASCII is cut at exactly 65535).
std::vector<std::uint8_t> encode_frame(const RelayMessage& message);

// Decodes one complete frame (one WebSocket message). Never throws; trusts no
// length. One allocation per string or payload field of the result.
struct DecodeResult {
  std::optional<RelayMessage> message;  // set on success
  std::optional<FrameError> error;      // set on failure
};
DecodeResult decode_frame(std::span<const std::uint8_t> frame);

// A Datagram frame where it lies. The relay forwards a datagram as the bytes
// that came in, with only the peer field changed from the destination to the
// sender, so it reads and writes that field without decoding the frame. Both
// check the tag and that the fixed header is there, nothing more (the
// payload length is the caller's to check, with decode_frame or otherwise),
// and fail with "frame truncated" for a frame shorter than its header or
// "not a Datagram frame (tag {})" for any other message.
//
// The peer a Datagram frame is addressed to (EVERY_PEER for the whole room).
Result<std::uint16_t> datagram_destination(std::span<const std::uint8_t> frame);
// Writes `sender` into the peer field, as the receivers are to see it; on
// failure the frame is left as it was.
Status set_datagram_sender(std::span<std::uint8_t> frame, std::uint16_t sender);

// True when `frame` is a complete, well-formed Datagram frame: the tag, the
// header, and a length field that covers exactly the rest. A Datagram has no
// strings to check, so this is decode_frame's own verdict without its copy of
// the payload, for the relay, which forwards datagrams as the bytes that came
// in.
bool is_whole_datagram(std::span<const std::uint8_t> frame);

// Text form: Welcome { peer: 3 }, Datagram { peer: 1, src_port: 6112, ... }.
std::string to_string(const RelayMessage& message);
// None, or Some(<text form>).
std::string to_string(const std::optional<RelayMessage>& message);

// A string as the text form shows it, without the quotes around it: a
// backslash before " and \, \0, \t, \r and \n, \u{hex} for every other
// control or invisible character, everything else (non-ASCII included) as it
// is: the text form's own escaping, inside its quotes. A network text shown
// on its own (a name, a refusal) goes through display_text
// (common/display_text.hpp) instead, which leaves quotes and backslashes be.
std::string escape_text(std::string_view text);

// The variant's name: "Hello", "Welcome", ... (relay's "unexpected {}").
const char* message_name(const RelayMessage& message);

}  // namespace corvessa
