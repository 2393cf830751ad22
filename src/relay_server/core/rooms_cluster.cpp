// Rooms as one node of a cluster sees them: members of other nodes sit in
// the rooms this node has members in, as seats without a member here, and
// what the other nodes say of them arrives through the calls below, all on
// the cluster's own strand, in the order each node said it.
#include <algorithm>

#include "relay_server/core/room.hpp"
#include "relay_server/core/rooms.hpp"

namespace corvessa::relay_core {
namespace {

SharedFrame frame_of(const RelayMessage& message) {
  return std::make_shared<std::vector<std::uint8_t>>(encode_frame(message));
}

std::vector<Room::Seat>::iterator find_seat(Room& room, std::uint16_t peer) {
  const auto seat = std::lower_bound(room.seats.begin(), room.seats.end(), peer,
                                     [](const Room::Seat& s, std::uint16_t id) { return s.peer < id; });
  return seat != room.seats.end() && seat->peer == peer ? seat : room.seats.end();
}

void tell_locals(const Room& room, const SharedFrame& frame, PeerNews news) {
  for (const auto& seat : room.seats) {
    if (seat.member) seat.member->deliver_control(frame, news);
  }
}

// Takes a member elsewhere out of its seat and tells the members here.
void unseat(Room& room, std::vector<Room::Seat>::iterator seat, RelayMetrics& metrics) {
  const std::uint16_t peer = seat->peer;
  room.seats.erase(seat);
  room.seated.store(room.seats.size(), std::memory_order_relaxed);
  metrics.cluster_members_elsewhere.fetch_sub(1, std::memory_order_relaxed);
  tell_locals(room, frame_of(PeerLeft{peer}), PeerNews::left(peer));
}

}  // namespace

Rooms::Heard Rooms::remote_joined(const RoomKey& key, std::uint16_t peer, const std::string& origin,
                                  const std::string& player) {
  const std::lock_guard registry(lock_);
  const auto it = by_key_.find(key);
  if (it == by_key_.end()) return Heard::UnknownRoom;
  Room& room = *it->second;
  const std::lock_guard guard(room.lock);
  if (const auto seat = find_seat(room, peer); seat != room.seats.end()) {
    // The store gave this seat to one member at a time; a member of ours
    // here means the other node's news is older than our claim.
    if (seat->member) return Heard::Conflict;
    if (seat->origin == origin && seat->player == player) return Heard::Duplicate;
    unseat(room, seat, metrics_);
  }
  tell_locals(room, frame_of(PeerJoined{peer, player}), PeerNews::joined(peer));
  const auto at = std::lower_bound(room.seats.begin(), room.seats.end(), peer,
                                   [](const Room::Seat& s, std::uint16_t id) { return s.peer < id; });
  room.seats.insert(at, Room::Seat{peer, player, {}, nullptr, {}, origin});
  room.seated.store(room.seats.size(), std::memory_order_relaxed);
  metrics_.cluster_members_elsewhere.fetch_add(1, std::memory_order_relaxed);
  return Heard::Applied;
}

Rooms::Heard Rooms::remote_left(const RoomKey& key, std::uint16_t peer, const std::string& origin) {
  const std::lock_guard registry(lock_);
  const auto it = by_key_.find(key);
  if (it == by_key_.end()) return Heard::UnknownRoom;
  Room& room = *it->second;
  const std::lock_guard guard(room.lock);
  const auto seat = find_seat(room, peer);
  // A leave of a seat that has changed hands since is about somebody gone already.
  if (seat == room.seats.end() || seat->member || seat->origin != origin) return Heard::UnknownMember;
  unseat(room, seat, metrics_);
  return Heard::Applied;
}

Rooms::Heard Rooms::remote_datagram(const RoomKey& key, std::uint16_t from, std::uint16_t to,
                                    const SharedFrame& frame, Outbox::Clock::time_point now) {
  std::shared_ptr<Room> found;
  {
    const std::lock_guard registry(lock_);
    const auto it = by_key_.find(key);
    if (it == by_key_.end()) return Heard::UnknownRoom;
    found = it->second;
  }
  Room& room = *found;
  const std::lock_guard guard(room.lock);
  // Only from a member this node has announced to its own: a datagram from
  // a peer they never heard of, or have heard leave, is not delivered.
  const auto sender = find_seat(room, from);
  if (sender == room.seats.end() || sender->member) return Heard::UnknownMember;
  const auto deliver = [&](Member& member) {
    if (const auto lost = member.deliver_datagram(frame, from, now); lost != 0) {
      metrics_.count_drop(DropReason::QueueFull, lost);
    }
  };
  if (to == EVERY_PEER) {
    for (const auto& seat : room.seats) {
      if (seat.member) deliver(*seat.member);
    }
    return Heard::Applied;
  }
  const auto seat = find_seat(room, to);
  if (seat == room.seats.end() || !seat->member) return Heard::NotHere;
  deliver(*seat->member);
  return Heard::Applied;
}

std::size_t Rooms::drop_remote(const std::string* origin) {
  const std::lock_guard registry(lock_);
  std::size_t dropped = 0;
  for (auto& [name, room] : rooms_) {
    const std::lock_guard guard(room->lock);
    for (auto seat = room->seats.begin(); seat != room->seats.end();) {
      if (!seat->member && (origin == nullptr || seat->origin == *origin)) {
        const std::uint16_t peer = seat->peer;
        seat = room->seats.erase(seat);
        ++dropped;
        tell_locals(*room, frame_of(PeerLeft{peer}), PeerNews::left(peer));
      } else {
        ++seat;
      }
    }
    room->seated.store(room->seats.size(), std::memory_order_relaxed);
  }
  metrics_.cluster_members_elsewhere.fetch_sub(static_cast<std::int64_t>(dropped), std::memory_order_relaxed);
  return dropped;
}

void Rooms::announce(const RoomKey* key) {
  if (!cluster_) return;
  const std::lock_guard registry(lock_);
  for (auto& [name, room] : rooms_) {
    if (key != nullptr && room->key != *key) continue;
    const std::lock_guard guard(room->lock);
    for (const auto& seat : room->seats) {
      if (seat.member) cluster_->member_joined(room->key, seat.peer, seat.player);
    }
  }
}

bool Rooms::evict(const RoomKey& key, std::uint16_t peer, std::string_view reason) {
  const std::lock_guard registry(lock_);
  const auto it = by_key_.find(key);
  if (it == by_key_.end()) return false;
  Room& room = *it->second;
  const std::lock_guard guard(room.lock);
  const auto seat = find_seat(room, peer);
  if (seat == room.seats.end() || !seat->member) return false;
  seat->member->evict(reason);
  return true;
}

std::vector<std::pair<RoomKey, std::uint16_t>> Rooms::local_seats() const {
  const std::lock_guard registry(lock_);
  std::vector<std::pair<RoomKey, std::uint16_t>> seats;
  for (const auto& [name, room] : rooms_) {
    const std::lock_guard guard(room->lock);
    for (const auto& seat : room->seats) {
      if (seat.member) seats.emplace_back(room->key, seat.peer);
    }
  }
  return seats;
}

}  // namespace corvessa::relay_core
