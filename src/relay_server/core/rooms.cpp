#include "relay_server/core/rooms.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

#include "relay_server/core/client_address.hpp"
#include "relay_server/core/room.hpp"

namespace corvessa::relay_core {

namespace {

SharedFrame frame_of(const RelayMessage& message) {
  return std::make_shared<std::vector<std::uint8_t>>(encode_frame(message));
}

// Seats are kept in id order, so the lowest free id is the first position
// whose seat does not carry its own index.
std::uint16_t lowest_free_id(const std::vector<Room::Seat>& seats) {
  std::size_t id = 0;
  while (id < seats.size() && seats[id].peer == id) ++id;
  return static_cast<std::uint16_t>(id);
}

Status check_hello(const Hello& hello) {
  if (hello.version != PROTOCOL_VERSION) {
    return fail("unsupported protocol version " + std::to_string(hello.version));
  }
  if (hello.room.empty() || hello.room.size() > MAX_ROOM_NAME_BYTES) {
    return fail("room name must be 1 to " + std::to_string(MAX_ROOM_NAME_BYTES) + " bytes");
  }
  if (hello.player.size() > MAX_PLAYER_NAME_BYTES) {
    return fail("player name must be at most " + std::to_string(MAX_PLAYER_NAME_BYTES) + " bytes");
  }
  return {};
}

// Whether `client` may take one more seat of `room`, under the room's lock;
// on success `wider` holds the client's wider networks for its seat.
Status check_client(const Room& room, std::string_view client, std::uint64_t max_seats,
                    std::vector<WiderNetwork>& wider) {
  // Joins are rare next to datagrams, and a room has a few hundred seats at
  // most: a count on the spot keeps the seats the one record of who holds
  // them. Members of other nodes have no client here and count for none.
  const auto held = std::count_if(room.seats.begin(), room.seats.end(),
                                  [&](const Room::Seat& seat) { return seat.member && seat.client == client; });
  if (static_cast<std::uint64_t>(held) >= max_seats) return fail("too many members from one address");
  // An IPv6 client's /56 and /48 hold four and sixteen times as many.
  wider = wider_networks_of(client);
  for (std::size_t i = 0; i < wider.size(); ++i) {
    const auto in_network = std::count_if(room.seats.begin(), room.seats.end(), [&](const Room::Seat& seat) {
      return seat.wider.size() > i && seat.wider[i].network == wider[i].network;
    });
    if (static_cast<std::uint64_t>(in_network) >= max_seats * wider[i].share) {
      return fail("too many members from one address");
    }
  }
  return {};
}

std::vector<Room::Seat>::iterator seat_of(Room& room, std::uint16_t peer) {
  const auto seat = std::lower_bound(room.seats.begin(), room.seats.end(), peer,
                                     [](const Room::Seat& s, std::uint16_t id) { return s.peer < id; });
  return seat != room.seats.end() && seat->peer == peer ? seat : room.seats.end();
}

}  // namespace

Rooms::Rooms(std::optional<std::uint64_t> max_rooms, RelayMetrics& metrics, std::uint64_t max_seats_per_client)
    : max_rooms_(max_rooms), max_seats_per_client_(max_seats_per_client), metrics_(metrics) {}

Rooms::~Rooms() = default;

Result<std::vector<std::uint16_t>> Rooms::seat_candidates(const Hello& hello, std::string_view client) const {
  if (auto checked = check_hello(hello); !checked) return checked.failure();
  std::vector<std::uint16_t> free;
  std::vector<std::uint16_t> held_elsewhere;
  const std::lock_guard registry(lock_);
  const auto it = rooms_.find(hello.room);
  if (it == rooms_.end()) {
    if (max_rooms_ && rooms_.size() >= *max_rooms_) return fail("relay is full");
    for (std::uint16_t id = 0; id < ROOM_SEATS; ++id) free.push_back(id);
    return free;
  }
  Room& room = *it->second;
  const std::lock_guard guard(room.lock);
  std::vector<WiderNetwork> wider;
  if (auto checked = check_client(room, client, max_seats_per_client_, wider); !checked) return checked.failure();
  auto seat = room.seats.begin();
  for (std::uint16_t id = 0; id < ROOM_SEATS; ++id) {
    if (seat != room.seats.end() && seat->peer == id) {
      if (!seat->member) held_elsewhere.push_back(id);
      ++seat;
    } else {
      free.push_back(id);
    }
  }
  free.insert(free.end(), held_elsewhere.begin(), held_elsewhere.end());
  return free;
}

Result<Membership> Rooms::join(const Hello& hello, Member& member, std::string_view client,
                               std::optional<std::uint16_t> claimed) {
  if (auto checked = check_hello(hello); !checked) return checked.failure();

  const std::lock_guard registry(lock_);
  std::shared_ptr<Room> room;
  bool created = false;
  if (const auto it = rooms_.find(hello.room); it != rooms_.end()) {
    room = it->second;
  } else {
    if (max_rooms_ && rooms_.size() >= *max_rooms_) return fail("relay is full");
    room = std::make_shared<Room>();
    room->name = hello.room;
    if (cluster_) room->key = cluster_->key_of(hello.room);
    created = true;
  }

  const std::lock_guard guard(room->lock);
  if (!claimed && room->seats.size() >= ROOM_SEATS) return fail("room is full");
  std::vector<WiderNetwork> wider;
  if (auto checked = check_client(*room, client, max_seats_per_client_, wider); !checked) return checked.failure();
  const std::uint16_t id = claimed ? *claimed : lowest_free_id(room->seats);
  if (claimed) {
    // The cluster's store says the seat is ours: whoever this node still
    // shows there has left, and its news is on the way.
    if (const auto stale = seat_of(*room, id); stale != room->seats.end()) {
      if (stale->member) return fail("room is full");
      room->seats.erase(stale);
      metrics_.cluster_members_elsewhere.fetch_sub(1, std::memory_order_relaxed);
      const SharedFrame left = frame_of(PeerLeft{id});
      for (const auto& seat : room->seats) {
        if (seat.member) seat.member->deliver_control(left, PeerNews::left(id));
      }
    }
  }

  // Everything is queued under the room's lock, so no datagram for the
  // newcomer can overtake its Welcome, and every member hears of it before
  // any datagram it sends.
  member.deliver_control(frame_of(Welcome{id}), {});
  for (const auto& seat : room->seats) {
    member.deliver_control(frame_of(PeerJoined{seat.peer, seat.player}), PeerNews::joined(seat.peer));
  }
  const SharedFrame joined = frame_of(PeerJoined{id, hello.player});
  for (const auto& seat : room->seats) {
    if (seat.member) seat.member->deliver_control(joined, PeerNews::joined(id));
  }

  const auto at = std::lower_bound(room->seats.begin(), room->seats.end(), id,
                                   [](const Room::Seat& s, std::uint16_t peer) { return s.peer < peer; });
  room->seats.insert(at, Room::Seat{id, hello.player, std::string(client), &member, std::move(wider), {}});
  room->seated.store(room->seats.size(), std::memory_order_relaxed);
  ++room->locals;
  if (created) {
    rooms_.emplace(hello.room, room);
    metrics_.rooms.fetch_add(1, std::memory_order_relaxed);
    if (cluster_) {
      by_key_.emplace(room->key, room);
      cluster_->room_opened(room->key);
    }
  }
  if (cluster_) cluster_->member_joined(room->key, id, hello.player);
  metrics_.peers.fetch_add(1, std::memory_order_relaxed);
  return Membership{std::move(room), id, hello.room, hello.player};
}

void Rooms::leave(const Membership& membership) {
  const std::lock_guard registry(lock_);
  Room& room = *membership.room;
  const std::lock_guard guard(room.lock);
  const auto seat = seat_of(room, membership.peer);
  if (seat == room.seats.end() || !seat->member) return;
  room.seats.erase(seat);
  room.seated.store(room.seats.size(), std::memory_order_relaxed);
  --room.locals;
  metrics_.peers.fetch_sub(1, std::memory_order_relaxed);
  if (cluster_) cluster_->member_left(room.key, membership.peer);

  if (room.locals == 0) {
    remove_room(room, membership.room_name);
    return;
  }
  const SharedFrame left = frame_of(PeerLeft{membership.peer});
  for (const auto& other : room.seats) {
    if (other.member) other.member->deliver_control(left, PeerNews::left(membership.peer));
  }
}

// With both locks held: the room's last member of this node has gone. The
// members elsewhere it still shows go with it; nobody here is left to see them.
void Rooms::remove_room(Room& room, const std::string& name) {
  metrics_.cluster_members_elsewhere.fetch_sub(static_cast<std::int64_t>(room.seats.size()),
                                               std::memory_order_relaxed);
  room.seats.clear();
  room.seated.store(0, std::memory_order_relaxed);
  if (cluster_) {
    cluster_->room_closed(room.key);
    by_key_.erase(room.key);
  }
  rooms_.erase(name);
  metrics_.rooms.fetch_sub(1, std::memory_order_relaxed);
}

std::size_t Rooms::reach(const Membership& from, std::span<const std::uint8_t> frame) const {
  const auto addressed = datagram_destination(frame);
  if (!addressed || *addressed != EVERY_PEER) return 1;
  const std::size_t seated = from.room->seated.load(std::memory_order_relaxed);
  return seated > 0 ? seated - 1 : 0;
}

void Rooms::forward(const Membership& from, std::span<const std::uint8_t> frame, Outbox::Clock::time_point now) {
  const auto addressed = datagram_destination(frame);
  if (!addressed) return;  // callers pass whole Datagrams only (see forward in rooms.hpp)
  const std::uint16_t destination = *addressed;
  if (destination == from.peer) {
    metrics_.count_drop(DropReason::Self);
    return;
  }
  // One copy for all receivers; only the peer field differs from what came in.
  auto out = std::make_shared<std::vector<std::uint8_t>>(frame.begin(), frame.end());
  // Cannot fail: the same header was just read.
  (void)set_datagram_sender(*out, from.peer);
  const SharedFrame shared = std::move(out);

  const auto deliver = [&](Member& member) {
    if (const auto lost = member.deliver_datagram(shared, from.peer, now); lost != 0) {
      metrics_.count_drop(DropReason::QueueFull, lost);
    }
  };

  Room& room = *from.room;
  const std::lock_guard guard(room.lock);
  if (destination == EVERY_PEER) {
    for (const auto& seat : room.seats) {
      if (seat.member && seat.peer != from.peer) deliver(*seat.member);
    }
    // Once for all the members elsewhere: each node delivers it to its own.
    if (cluster_ && room.seats.size() > room.locals) cluster_->datagram(room.key, from.peer, EVERY_PEER, *shared);
    return;
  }
  const auto seat = seat_of(room, destination);
  if (seat == room.seats.end()) {
    metrics_.count_drop(DropReason::UnknownPeer);
    return;
  }
  if (seat->member) {
    deliver(*seat->member);
  } else if (cluster_) {
    cluster_->datagram(room.key, from.peer, destination, *shared);
  }
}

std::size_t Rooms::room_count() const {
  const std::lock_guard registry(lock_);
  return rooms_.size();
}

}  // namespace corvessa::relay_core
