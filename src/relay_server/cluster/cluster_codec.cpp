/*
 * Turns cluster messages into bytes and back. Encoding starts a Writer with the version and kind
 * bytes, then appends the fields in a fixed order without checking them. Decoding runs a Reader
 * over the same layout: version first, then kind, then the fields, then their values, and it stops
 * at the first thing that is wrong. Nothing on the wire names a field, so each encoder and its
 * case in decode_body must list the same fields in the same order. No state outlives a call.
 */
#include "relay_server/cluster/cluster_codec.hpp"

#include <algorithm>

#include "relay_frame/relay_frame.hpp"
#include "relay_server/core/relay_config.hpp"

namespace corvessa::relay_cluster {
namespace {

// Byte 1 of every message. Values are never reused: a new message takes a new one.
enum Kind : std::uint8_t {
  KIND_MEMBER_JOINED = 1,
  KIND_MEMBER_LEFT = 2,
  KIND_DATAGRAM = 3,
  KIND_ROLL_CALL = 4,
  KIND_HEARTBEAT = 5,
};

// Builds one message front to back. Integers go out high byte first whatever the machine's own
// order, so nodes on different hardware agree: u16(258) appends 01 02.
class Writer {
 public:
  // The two header bytes are written here, so no message can be started without them. `reserve` is
  // only a capacity hint; a longer message still grows the buffer.
  explicit Writer(std::uint8_t kind, std::size_t reserve = 64) {
    out_.reserve(reserve);
    out_.push_back(CLUSTER_CODEC_VERSION);
    out_.push_back(kind);
  }
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void u64(std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  void room(const RoomKey& key) { out_.insert(out_.end(), key.begin(), key.end()); }
  // A short text: one length byte, then its bytes (callers keep it under 256).
  void text(std::string_view s) {
    out_.push_back(static_cast<std::uint8_t>(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
  }
  void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  // Moves the buffer out, so this is the last call on a Writer.
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

// Consumes a message from the front. Each read checks the length before touching the bytes and
// returns false when too few are left. It only views the input, which must outlive it.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  bool u8(std::uint8_t& v) {
    if (in_.size() < 1) return false;
    v = in_[0];
    in_ = in_.subspan(1);
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (in_.size() < 2) return false;
    v = static_cast<std::uint16_t>((in_[0] << 8) | in_[1]);
    in_ = in_.subspan(2);
    return true;
  }
  bool u64(std::uint64_t& v) {
    if (in_.size() < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | in_[static_cast<std::size_t>(i)];
    in_ = in_.subspan(8);
    return true;
  }
  bool room(RoomKey& key) {
    if (in_.size() < key.size()) return false;
    std::copy_n(in_.begin(), key.size(), key.begin());
    in_ = in_.subspan(key.size());
    return true;
  }
  // The length byte is consumed even when the text after it is cut short, so a Reader is not to be
  // used again after a failed read.
  bool text(std::string& s) {
    std::uint8_t length = 0;
    if (!u8(length) || in_.size() < length) return false;
    s.assign(reinterpret_cast<const char*>(in_.data()), length);
    in_ = in_.subspan(length);
    return true;
  }
  // Takes whatever is left, possibly nothing, and leaves the Reader done. For a last field that
  // carries no length of its own.
  std::span<const std::uint8_t> rest() {
    const auto r = in_;
    in_ = {};
    return r;
  }
  bool done() const { return in_.empty(); }

 private:
  std::span<const std::uint8_t> in_;
};

bool is_seat(std::uint16_t peer) { return peer < ROOM_SEATS; }

using Error = ClusterDecodeError;

ClusterDecodeResult failed(Error error) { return {std::nullopt, error}; }

// Every fixed-size message ends exactly where its fields do.
ClusterDecodeResult finish(Reader& in, ClusterMessage message) {
  if (!in.done()) return failed(Error::TrailingBytes);
  return {std::move(message), std::nullopt};
}

// Each case first reads all its fields, then checks their values, so a short message is Truncated
// even if an early field is also bad. The || chains fix the read order, which has to match the
// encoder's.
ClusterDecodeResult decode_body(std::uint8_t kind, Reader& in) {
  switch (kind) {
    case KIND_MEMBER_JOINED: {
      MemberJoined m;
      if (!in.room(m.room) || !in.u16(m.peer) || !in.text(m.origin) || !in.text(m.player)) {
        return failed(Error::Truncated);
      }
      if (!is_seat(m.peer)) return failed(Error::BadPeer);
      if (!relay_core::is_valid_node_name(m.origin)) return failed(Error::BadOrigin);
      // The length byte lets a text reach 255 bytes, so the tighter limit on names needs its own
      // check.
      if (m.player.size() > MAX_PLAYER_NAME_BYTES) return failed(Error::BadPlayer);
      return finish(in, std::move(m));
    }
    case KIND_MEMBER_LEFT: {
      MemberLeft m;
      if (!in.room(m.room) || !in.u16(m.peer) || !in.text(m.origin)) return failed(Error::Truncated);
      if (!is_seat(m.peer)) return failed(Error::BadPeer);
      if (!relay_core::is_valid_node_name(m.origin)) return failed(Error::BadOrigin);
      return finish(in, std::move(m));
    }
    case KIND_DATAGRAM: {
      ClusterDatagram m;
      if (!in.room(m.room) || !in.u16(m.from) || !in.u16(m.to)) return failed(Error::Truncated);
      // Only the destination may be EVERY_PEER; a sender must be a real seat. A datagram from seat
      // 3 to seat 3 is refused too.
      if (!is_seat(m.from) || (!is_seat(m.to) && m.to != EVERY_PEER) || m.to == m.from) {
        return failed(Error::BadPeer);
      }
      const auto frame = in.rest();
      if (!is_whole_datagram(frame)) return failed(Error::BadFrame);
      const auto sender = datagram_destination(frame);  // the peer field, which holds the sender once forwarded
      // The sender stands both in the envelope and inside the frame. Receivers pass the frame on
      // unchanged, so the two must agree, or members would see another sender than the one checked
      // above.
      if (!sender || *sender != m.from) return failed(Error::BadFrame);
      // Copied, because the input is only borrowed and the message has to outlive it. No finish()
      // here: the frame has already taken every remaining byte.
      m.frame.assign(frame.begin(), frame.end());
      return {std::move(m), std::nullopt};
    }
    case KIND_ROLL_CALL: {
      RollCall m;
      if (!in.room(m.room) || !in.text(m.origin)) return failed(Error::Truncated);
      if (!relay_core::is_valid_node_name(m.origin)) return failed(Error::BadOrigin);
      return finish(in, std::move(m));
    }
    case KIND_HEARTBEAT: {
      Heartbeat m;
      if (!in.text(m.origin) || !in.u64(m.incarnation)) return failed(Error::Truncated);
      if (!relay_core::is_valid_node_name(m.origin)) return failed(Error::BadOrigin);
      return finish(in, std::move(m));
    }
    default: return failed(Error::UnknownKind);
  }
}

}  // namespace

std::string_view to_string(ClusterDecodeError error) {
  switch (error) {
    case Error::Truncated: return "truncated";
    case Error::TrailingBytes: return "trailing bytes";
    case Error::BadVersion: return "unknown version";
    case Error::UnknownKind: return "unknown kind";
    case Error::BadPeer: return "bad peer id";
    case Error::BadOrigin: return "bad node name";
    case Error::BadPlayer: return "player name too long";
    case Error::BadFrame: return "bad datagram frame";
  }
  // Reached only by a value outside the enum. The switch has no default, so compilers can warn
  // when a new error lacks its text.
  return "unknown";
}

std::vector<std::uint8_t> encode_cluster_datagram(const RoomKey& room, std::uint16_t from, std::uint16_t to,
                                                  std::span<const std::uint8_t> frame) {
  // The exact size, so the buffer is allocated once: 2 header bytes, the key, 4 for the two seats,
  // and the frame.
  Writer out(KIND_DATAGRAM, 2 + room.size() + 4 + frame.size());
  out.room(room);
  out.u16(from);
  out.u16(to);
  out.bytes(frame);
  return out.take();
}

std::vector<std::uint8_t> encode_cluster_message(const ClusterMessage& message) {
  // One overload for each alternative of ClusterMessage; a new alternative without one does not
  // compile.
  struct Encode {
    std::vector<std::uint8_t> operator()(const MemberJoined& m) const {
      Writer out(KIND_MEMBER_JOINED);
      out.room(m.room);
      out.u16(m.peer);
      out.text(m.origin);
      out.text(m.player);
      return out.take();
    }
    // Seat 5 on node "n1" becomes 01 02, the key, 00 05, then 02 and the two letters.
    std::vector<std::uint8_t> operator()(const MemberLeft& m) const {
      Writer out(KIND_MEMBER_LEFT);
      out.room(m.room);
      out.u16(m.peer);
      out.text(m.origin);
      return out.take();
    }
    std::vector<std::uint8_t> operator()(const ClusterDatagram& m) const {
      return encode_cluster_datagram(m.room, m.from, m.to, m.frame);
    }
    std::vector<std::uint8_t> operator()(const RollCall& m) const {
      Writer out(KIND_ROLL_CALL);
      out.room(m.room);
      out.text(m.origin);
      return out.take();
    }
    std::vector<std::uint8_t> operator()(const Heartbeat& m) const {
      Writer out(KIND_HEARTBEAT);
      out.text(m.origin);
      out.u64(m.incarnation);
      return out.take();
    }
  };
  return std::visit(Encode{}, message);
}

ClusterDecodeResult decode_cluster_message(std::span<const std::uint8_t> bytes) {
  Reader in(bytes);
  std::uint8_t version = 0;
  std::uint8_t kind = 0;
  if (!in.u8(version) || !in.u8(kind)) return failed(Error::Truncated);
  // Checked before the kind, since another version may number its kinds or lay out its fields
  // differently.
  if (version != CLUSTER_CODEC_VERSION) return failed(Error::BadVersion);
  return decode_body(kind, in);
}

std::string room_key_hex(const RoomKey& key) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(key.size() * 2);
  for (const std::uint8_t b : key) {
    // High half first, so 0xa7 becomes "a7" and every byte gives two digits, leading zeros
    // included.
    hex.push_back(DIGITS[b >> 4]);
    hex.push_back(DIGITS[b & 0xf]);
  }
  return hex;
}

}  // namespace corvessa::relay_cluster
