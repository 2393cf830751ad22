// Rooms and their members: who may join, which id they get, who hears about
// whom, and where a datagram goes. No I/O: a member is anything that can take
// frames into its outgoing queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.hpp"
#include "relay_frame/relay_frame.hpp"
#include "relay_server/core/metrics.hpp"
#include "relay_server/core/outbox.hpp"

namespace corvessa::relay_core {

// A joined connection as its room sees it. Both calls come with the room's
// lock held, from any network thread: they must only queue, never block, and
// never call back into Rooms.
class Member {
 public:
  virtual ~Member() = default;
  // Queues a datagram from the room's member `sender`, arrived at `now`;
  // returns how many datagrams the member's queue bound cost (this one, or
  // those it took the place of).
  virtual std::size_t deliver_datagram(const SharedFrame& frame, std::uint16_t sender,
                                       Outbox::Clock::time_point now) = 0;
  // `news` says whom a PeerJoined or PeerLeft is about (nothing for Welcome).
  virtual void deliver_control(const SharedFrame& frame, PeerNews news) = 0;
};

class Room;

// A member's seat, handed out by Rooms::join and given back to Rooms::leave.
struct Membership {
  std::shared_ptr<Room> room;
  std::uint16_t peer = 0;
  std::string room_name;
  std::string player;
};

class Rooms {
 public:
  // `metrics` must outlive this object; rooms and peers gauges and drops are
  // counted there. One client (see client_address.hpp) may hold at most
  // `max_seats_per_client` members of one room.
  Rooms(std::optional<std::uint64_t> max_rooms, RelayMetrics& metrics,
        std::uint64_t max_seats_per_client = ROOM_SEATS);
  ~Rooms();
  Rooms(const Rooms&) = delete;
  Rooms& operator=(const Rooms&) = delete;

  // Admits `member` with the lowest free id of the room named in `hello`,
  // creating the room if needed. On admission the member has been queued
  // Welcome and one PeerJoined per member already there, and each of those
  // a PeerJoined for the newcomer. A refusal is the text for the Error that
  // goes back: "unsupported protocol version {}", "room name must be 1 to 64
  // bytes", "player name must be at most 64 bytes", "room is full", "relay is
  // full", "too many members from one address" (`client` already holds
  // max_seats_per_client members of the room). `member` must stay alive
  // until it has left.
  Result<Membership> join(const Hello& hello, Member& member, std::string_view client);

  // Frees the seat and queues PeerLeft for every remaining member; the last
  // member's leave removes the room. Call exactly once per membership.
  void leave(const Membership& membership);

  // Forwards `frame`, a well-formed Datagram frame from `from`, to the member
  // it names in `peer` or to every other member for EVERY_PEER, with `peer`
  // rewritten to the sender's id. Drops are counted by reason. `now` is when
  // it arrived.
  void forward(const Membership& from, std::span<const std::uint8_t> frame, Outbox::Clock::time_point now);

  // How many members `frame`, a whole Datagram from `from`, reaches: the
  // others of the room for EVERY_PEER, else one. Read without the room's
  // lock; a join or leave at the same moment may or may not be counted.
  std::size_t reach(const Membership& from, std::span<const std::uint8_t> frame) const;

  std::size_t room_count() const;

 private:
  const std::optional<std::uint64_t> max_rooms_;
  const std::uint64_t max_seats_per_client_;
  RelayMetrics& metrics_;
  // Joins and leaves take this lock first and then the room's own; datagrams
  // take only their room's. Membership changes are rare and may wait for each
  // other, but datagrams of different rooms never contend, and a room can
  // never be removed while someone is joining it.
  mutable std::mutex lock_;
  std::unordered_map<std::string, std::shared_ptr<Room>> rooms_;
};

}  // namespace corvessa::relay_core
