#include "relay_server/core/rooms.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

#include "relay_server/core/client_address.hpp"

namespace corvessa::relay_core {

class Room {
 public:
  struct Seat {
    std::uint16_t peer;
    std::string player;
    std::string client;
    Member* member;  // valid until the member leaves (join's contract)
    std::vector<WiderNetwork> wider;  // the client's /56 and /48, for IPv6
  };

  std::mutex lock;
  std::vector<Seat> seats;  // ordered by peer id
  // seats.size(), for the senders' budgets to read without the lock.
  std::atomic<std::size_t> seated{0};
};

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

}  // namespace

Rooms::Rooms(std::optional<std::uint64_t> max_rooms, RelayMetrics& metrics, std::uint64_t max_seats_per_client)
    : max_rooms_(max_rooms), max_seats_per_client_(max_seats_per_client), metrics_(metrics) {}

Rooms::~Rooms() = default;

Result<Membership> Rooms::join(const Hello& hello, Member& member, std::string_view client) {
  if (hello.version != PROTOCOL_VERSION) {
    return fail("unsupported protocol version " + std::to_string(hello.version));
  }
  if (hello.room.empty() || hello.room.size() > MAX_ROOM_NAME_BYTES) {
    return fail("room name must be 1 to " + std::to_string(MAX_ROOM_NAME_BYTES) + " bytes");
  }
  if (hello.player.size() > MAX_PLAYER_NAME_BYTES) {
    return fail("player name must be at most " + std::to_string(MAX_PLAYER_NAME_BYTES) + " bytes");
  }

  const std::lock_guard registry(lock_);
  std::shared_ptr<Room> room;
  bool created = false;
  if (const auto it = rooms_.find(hello.room); it != rooms_.end()) {
    room = it->second;
  } else {
    if (max_rooms_ && rooms_.size() >= *max_rooms_) return fail("relay is full");
    room = std::make_shared<Room>();
    created = true;
  }

  const std::lock_guard guard(room->lock);
  if (room->seats.size() >= ROOM_SEATS) return fail("room is full");
  // Joins are rare next to datagrams, and a room has a few hundred seats at
  // most: a count on the spot keeps the seats the one record of who holds
  // them.
  const auto held = std::count_if(room->seats.begin(), room->seats.end(),
                                  [&](const Room::Seat& seat) { return seat.client == client; });
  if (static_cast<std::uint64_t>(held) >= max_seats_per_client_) return fail("too many members from one address");
  // An IPv6 client's /56 and /48 hold four and sixteen times as many.
  std::vector<WiderNetwork> wider = wider_networks_of(client);
  for (std::size_t i = 0; i < wider.size(); ++i) {
    const auto in_network = std::count_if(room->seats.begin(), room->seats.end(), [&](const Room::Seat& seat) {
      return seat.wider.size() > i && seat.wider[i].network == wider[i].network;
    });
    if (static_cast<std::uint64_t>(in_network) >= max_seats_per_client_ * wider[i].share) {
      return fail("too many members from one address");
    }
  }
  const std::uint16_t id = lowest_free_id(room->seats);

  // Everything is queued under the room's lock, so no datagram for the
  // newcomer can overtake its Welcome, and every member hears of it before
  // any datagram it sends.
  member.deliver_control(frame_of(Welcome{id}), {});
  for (const auto& seat : room->seats) {
    member.deliver_control(frame_of(PeerJoined{seat.peer, seat.player}), PeerNews::joined(seat.peer));
  }
  const SharedFrame joined = frame_of(PeerJoined{id, hello.player});
  for (const auto& seat : room->seats) seat.member->deliver_control(joined, PeerNews::joined(id));

  room->seats.insert(room->seats.begin() + id,
                     Room::Seat{id, hello.player, std::string(client), &member, std::move(wider)});
  room->seated.store(room->seats.size(), std::memory_order_relaxed);
  if (created) {
    rooms_.emplace(hello.room, room);
    metrics_.rooms.fetch_add(1, std::memory_order_relaxed);
  }
  metrics_.peers.fetch_add(1, std::memory_order_relaxed);
  return Membership{std::move(room), id, hello.room, hello.player};
}

void Rooms::leave(const Membership& membership) {
  const std::lock_guard registry(lock_);
  Room& room = *membership.room;
  const std::lock_guard guard(room.lock);
  const auto seat = std::find_if(room.seats.begin(), room.seats.end(),
                                 [&](const Room::Seat& s) { return s.peer == membership.peer; });
  if (seat == room.seats.end()) return;
  room.seats.erase(seat);
  room.seated.store(room.seats.size(), std::memory_order_relaxed);
  metrics_.peers.fetch_sub(1, std::memory_order_relaxed);

  if (room.seats.empty()) {
    rooms_.erase(membership.room_name);
    metrics_.rooms.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  const SharedFrame left = frame_of(PeerLeft{membership.peer});
  for (const auto& other : room.seats) other.member->deliver_control(left, PeerNews::left(membership.peer));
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
      if (seat.peer != from.peer) deliver(*seat.member);
    }
    return;
  }
  const auto seat = std::lower_bound(room.seats.begin(), room.seats.end(), destination,
                                     [](const Room::Seat& s, std::uint16_t id) { return s.peer < id; });
  if (seat == room.seats.end() || seat->peer != destination) {
    metrics_.count_drop(DropReason::UnknownPeer);
    return;
  }
  deliver(*seat->member);
}

std::size_t Rooms::room_count() const {
  const std::lock_guard registry(lock_);
  return rooms_.size();
}

}  // namespace corvessa::relay_core
