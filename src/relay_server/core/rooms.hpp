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
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "relay_frame/relay_frame.hpp"
#include "relay_server/core/metrics.hpp"
#include "relay_server/core/outbox.hpp"
#include "relay_server/core/room_cluster.hpp"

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
  // In a cluster: the member's seat belongs to somebody else now, and the
  // member must go, with `reason` as its Error. Only queues; the member
  // leaves its room later, as any member does.
  virtual void evict(std::string_view reason) { (void)reason; }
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
  //
  // In a cluster, `claimed` is the seat the SeatRegistry gave the member:
  // the member takes that id, and a member of another node this node still
  // shows there (one whose leave has not arrived yet) leaves first. Then
  // "room is full" is the registry's to say, not the seats this node sees.
  Result<Membership> join(const Hello& hello, Member& member, std::string_view client,
                          std::optional<std::uint16_t> claimed = std::nullopt);

  // A cluster's first step of a join: the checks join makes before it
  // seats anybody, and then the ids to try, the free ones as this node sees
  // the room first, lowest first, then those it shows held elsewhere (their
  // leave may be on its way). Refuses with join's texts.
  Result<std::vector<std::uint16_t>> seat_candidates(const Hello& hello, std::string_view client) const;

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

  // ---- the cluster (rooms_cluster.cpp). With `cluster` set, before any
  // join, the rooms tell it what happens and take what it hears from the
  // other nodes through the calls below, all from its own strand.
  void set_cluster(RoomCluster* cluster) { cluster_ = cluster; }
  bool clustered() const { return cluster_ != nullptr; }
  RoomKey key_of(std::string_view room) const { return cluster_->key_of(room); }

  // What became of news from another node.
  enum class Heard {
    Applied,
    Duplicate,      // already known, nothing changed
    UnknownRoom,    // no member of this node is in that room
    UnknownMember,  // a datagram or leave from a seat this node does not show
    Conflict,       // a seat a member of this node holds
    NotHere,        // a datagram for a seat of another node
  };
  // Member `peer` of node `origin` is in the room: its local members get
  // PeerJoined (a seat this node still shows for another node's member
  // changes hands: PeerLeft first).
  Heard remote_joined(const RoomKey& room, std::uint16_t peer, const std::string& origin, const std::string& player);
  Heard remote_left(const RoomKey& room, std::uint16_t peer, const std::string& origin);
  // A datagram from a member elsewhere, `frame` as the members get it.
  Heard remote_datagram(const RoomKey& room, std::uint16_t from, std::uint16_t to, const SharedFrame& frame,
                        Outbox::Clock::time_point now);
  // The members of node `origin` (of every other node without one) leave
  // every room here: the node died or this one lost the cluster.
  std::size_t drop_remote(const std::string* origin);
  // Tells the cluster again of every member of this node in `room` (all
  // rooms without one): another node asks, or this one is back.
  void announce(const RoomKey* room);
  // The member of this node in seat `peer` of `room` is told to go (see
  // Member::evict): a node took this one for dead and gave its seat away.
  // False when no member of this node sits there.
  bool evict(const RoomKey& room, std::uint16_t peer, std::string_view reason);
  // The seats held by members of this node, room by room.
  std::vector<std::pair<RoomKey, std::uint16_t>> local_seats() const;

 private:
  void remove_room(Room& room, const std::string& name);
  const std::optional<std::uint64_t> max_rooms_;
  const std::uint64_t max_seats_per_client_;
  RelayMetrics& metrics_;
  // Joins and leaves take this lock first and then the room's own; datagrams
  // take only their room's. Membership changes are rare and may wait for each
  // other, but datagrams of different rooms never contend, and a room can
  // never be removed while someone is joining it.
  mutable std::mutex lock_;
  std::unordered_map<std::string, std::shared_ptr<Room>> rooms_;
  RoomCluster* cluster_ = nullptr;
  // The same rooms by their cluster key, kept only in a cluster.
  std::unordered_map<RoomKey, std::shared_ptr<Room>, RoomKeyHash> by_key_;
};

}  // namespace corvessa::relay_core
