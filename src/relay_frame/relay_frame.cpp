#include "relay_frame/relay_frame.hpp"

#include <cstring>
#include <iterator>
#include <string_view>
#include <type_traits>

#include "common/big_endian.hpp"
#include "common/overloaded.hpp"
#include "common/text.hpp"

namespace corvessa {
namespace {

constexpr std::size_t MAX_STRING_BYTES = 0xFFFF;
constexpr std::uint8_t DATAGRAM_TAG = 5;
// A Datagram's peer field follows its tag.
constexpr std::size_t DATAGRAM_PEER_AT = 1;
// Its payload length ends the fixed header.
constexpr std::size_t DATAGRAM_LENGTH_AT = DATAGRAM_HEADER_SIZE - 4;

// ---------------------------------------------------------------- encoding

// How many bytes of `text` go on the wire. A string that does not fit the
// 16-bit length is cut at the last whole character at or below 65535 bytes:
// cutting inside a character would produce a frame that our own decoder (and
// the relay's) rejects as bad UTF-8.
std::size_t wire_length(std::string_view text) { return utf8_prefix(text, MAX_STRING_BYTES).size(); }

// Writes into a buffer sized beforehand, so encoding costs exactly one
// allocation.
class Writer {
 public:
  explicit Writer(std::uint8_t* out) : out_(out) {}

  void u8(std::uint8_t value) { *out_++ = value; }
  void u16(std::uint16_t value) {
    store_be16(out_, value);
    out_ += 2;
  }
  void u32(std::uint32_t value) {
    store_be32(out_, value);
    out_ += 4;
  }
  void string(std::string_view text) {
    const std::size_t n = wire_length(text);
    u16(static_cast<std::uint16_t>(n));
    bytes(text.data(), n);
  }
  void payload(const std::vector<std::uint8_t>& data) {
    // Payloads come from UDP datagrams, far below 2^32 bytes.
    u32(static_cast<std::uint32_t>(data.size()));
    bytes(data.data(), data.size());
  }

 private:
  void bytes(const void* data, std::size_t n) {
    if (n == 0) return;  // memcpy from a null pointer is undefined even for 0 bytes
    std::memcpy(out_, data, n);
    out_ += n;
  }

  std::uint8_t* out_;
};

std::size_t string_size(const std::string& text) { return 2 + wire_length(text); }

std::size_t frame_size(const RelayMessage& message) {
  return 1 + std::visit(Overloaded{
                            [](const Hello& m) { return 2 + string_size(m.room) + string_size(m.player); },
                            [](const Welcome&) -> std::size_t { return 2; },
                            [](const PeerJoined& m) { return 2 + string_size(m.player); },
                            [](const PeerLeft&) -> std::size_t { return 2; },
                            [](const Datagram& m) { return 10 + m.payload.size(); },
                            [](const Error& m) { return string_size(m.message); },
                        },
                        message);
}

// ---------------------------------------------------------------- decoding

// A cursor over one frame. Every read checks what remains first; no length
// read from the frame is used before it has been compared with that.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> frame) : frame_(frame) {}

  std::size_t remaining() const { return frame_.size() - pos_; }

  // Callers check remaining() before the fixed-size reads.
  std::uint8_t u8() { return frame_[pos_++]; }
  std::uint16_t u16() {
    const std::uint16_t value = load_be16(frame_, pos_);
    pos_ += 2;
    return value;
  }
  std::uint32_t u32() {
    const std::uint32_t value = load_be32(frame_, pos_);
    pos_ += 4;
    return value;
  }

  std::optional<FrameError> string(std::string& out) {
    if (remaining() < 2) return FrameError{FrameError::Kind::Truncated};
    const std::size_t n = u16();
    if (remaining() < n) return FrameError{FrameError::Kind::Truncated};
    const std::string_view text(reinterpret_cast<const char*>(frame_.data() + pos_), n);
    // Validate before copying, so a bad string costs no allocation.
    if (!is_valid_utf8(text)) return FrameError{FrameError::Kind::BadUtf8};
    out.assign(text);
    pos_ += n;
    return std::nullopt;
  }

  std::optional<FrameError> payload(std::vector<std::uint8_t>& out) {
    if (remaining() < 4) return FrameError{FrameError::Kind::Truncated};
    const std::uint32_t n = u32();
    if (remaining() < n) return FrameError{FrameError::Kind::Truncated};
    out.assign(frame_.begin() + static_cast<std::ptrdiff_t>(pos_),
               frame_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return std::nullopt;
  }

 private:
  std::span<const std::uint8_t> frame_;
  std::size_t pos_ = 0;
};

DecodeResult failed(FrameError::Kind kind, std::uint8_t tag = 0) { return DecodeResult{std::nullopt, FrameError{kind, tag}}; }
DecodeResult failed(const FrameError& error) { return DecodeResult{std::nullopt, error}; }

// Reads the fields that follow the tag. The first field that fails decides
// the error; later fields are not looked at.
DecodeResult decode_body(std::uint8_t tag, Reader& in) {
  constexpr auto Truncated = FrameError::Kind::Truncated;
  switch (tag) {
    case 1: {
      if (in.remaining() < 2) return failed(Truncated);
      Hello m;
      m.version = in.u16();
      if (auto e = in.string(m.room)) return failed(*e);
      if (auto e = in.string(m.player)) return failed(*e);
      return DecodeResult{RelayMessage(std::move(m)), std::nullopt};
    }
    case 2:
    case 4: {
      if (in.remaining() < 2) return failed(Truncated);
      const std::uint16_t peer = in.u16();
      return DecodeResult{tag == 2 ? RelayMessage(Welcome{peer}) : RelayMessage(PeerLeft{peer}), std::nullopt};
    }
    case 3: {
      if (in.remaining() < 2) return failed(Truncated);
      PeerJoined m;
      m.peer = in.u16();
      if (auto e = in.string(m.player)) return failed(*e);
      return DecodeResult{RelayMessage(std::move(m)), std::nullopt};
    }
    case 5: {
      if (in.remaining() < DATAGRAM_HEADER_SIZE - 1) return failed(Truncated);
      Datagram m;
      m.peer = in.u16();
      m.src_port = in.u16();
      m.dst_port = in.u16();
      if (auto e = in.payload(m.payload)) return failed(*e);
      return DecodeResult{RelayMessage(std::move(m)), std::nullopt};
    }
    case 6: {
      Error m;
      if (auto e = in.string(m.message)) return failed(*e);
      return DecodeResult{RelayMessage(std::move(m)), std::nullopt};
    }
    default:
      return failed(FrameError::Kind::UnknownTag, tag);
  }
}

// The tag and the fixed header of a Datagram frame, for the in-place access.
Status check_datagram_header(std::span<const std::uint8_t> frame) {
  if (frame.empty()) return fail(to_string(FrameError{FrameError::Kind::Truncated}));
  if (frame[0] != DATAGRAM_TAG) return fail("not a Datagram frame (tag " + std::to_string(frame[0]) + ")");
  if (frame.size() < DATAGRAM_HEADER_SIZE) return fail(to_string(FrameError{FrameError::Kind::Truncated}));
  return {};
}

}  // namespace

std::string to_string(const FrameError& error) {
  switch (error.kind) {
    case FrameError::Kind::Truncated:
      return "frame truncated";
    case FrameError::Kind::TrailingBytes:
      return "trailing bytes after frame";
    case FrameError::Kind::UnknownTag:
      return "unknown frame tag " + std::to_string(error.tag);
    case FrameError::Kind::BadUtf8:
      return "string is not valid UTF-8";
  }
  return "frame error";
}

std::vector<std::uint8_t> encode_frame(const RelayMessage& message) {
  std::vector<std::uint8_t> frame(frame_size(message));
  Writer out(frame.data());
  // The variant's index is its tag minus one (Hello = 1 ... Error = 6).
  out.u8(static_cast<std::uint8_t>(message.index() + 1));
  std::visit(Overloaded{
                 [&](const Hello& m) {
                   out.u16(m.version);
                   out.string(m.room);
                   out.string(m.player);
                 },
                 [&](const Welcome& m) { out.u16(m.peer); },
                 [&](const PeerJoined& m) {
                   out.u16(m.peer);
                   out.string(m.player);
                 },
                 [&](const PeerLeft& m) { out.u16(m.peer); },
                 [&](const Datagram& m) {
                   out.u16(m.peer);
                   out.u16(m.src_port);
                   out.u16(m.dst_port);
                   out.payload(m.payload);
                 },
                 [&](const Error& m) { out.string(m.message); },
             },
             message);
  return frame;
}

DecodeResult decode_frame(std::span<const std::uint8_t> frame) {
  Reader in(frame);
  if (in.remaining() == 0) return failed(FrameError::Kind::Truncated);
  DecodeResult result = decode_body(in.u8(), in);
  if (result.message && in.remaining() != 0) return failed(FrameError::Kind::TrailingBytes);
  return result;
}

Result<std::uint16_t> datagram_destination(std::span<const std::uint8_t> frame) {
  if (auto checked = check_datagram_header(frame); !checked) return checked.failure();
  return load_be16(frame, DATAGRAM_PEER_AT);
}

Status set_datagram_sender(std::span<std::uint8_t> frame, std::uint16_t sender) {
  if (auto checked = check_datagram_header(frame); !checked) return checked;
  store_be16(frame, DATAGRAM_PEER_AT, sender);
  return {};
}

bool is_whole_datagram(std::span<const std::uint8_t> frame) {
  if (!check_datagram_header(frame)) return false;
  const std::uint64_t length = load_be32(frame, DATAGRAM_LENGTH_AT);
  return length == frame.size() - DATAGRAM_HEADER_SIZE;
}

const char* message_name(const RelayMessage& message) {
  static constexpr const char* names[] = {"Hello", "Welcome", "PeerJoined", "PeerLeft", "Datagram", "Error"};
  static_assert(std::size(names) == std::variant_size_v<RelayMessage>);
  return names[message.index()];
}

}  // namespace corvessa
