#include "play/bridge.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "announce/announce.hpp"
#include "common/display_text.hpp"
#include "common/text.hpp"
#include "netcheck/netcheck.hpp"

namespace corvessa {
namespace {

// How many payload bytes a trace line shows.
constexpr std::size_t TRACE_BYTES = 16;

bool in_subnet(const Ipv4& address) {
  return address[0] == SUBNET_ADDRESS[0] && address[1] == SUBNET_ADDRESS[1] && address[2] == SUBNET_ADDRESS[2];
}

bool is_game_port(std::uint16_t port) { return port == GAME_PORT || port == ANNOUNCEMENT_PORT; }

Status handle_datagram(std::uint16_t own_peer, const Datagram& datagram, PacketDevice& adapter,
                       TrafficCounters& counters, const Log& log, bool trace) {
  // Traced before any test, so a datagram that is dropped still shows up
  // when somebody is diagnosing why the game never saw it.
  if (trace) log.line("relay -> game   " + describe_datagram(datagram));

  if (datagram.peer == own_peer || !is_game_port(datagram.dst_port)) return {};
  const auto src = peer_address(datagram.peer);
  const auto dst = peer_address(own_peer);
  if (!src || !dst) return {};

  // Always unicast to this machine, also when the sender broadcast: the game
  // accepts that, and it keeps the relay's room-wide fan-out invisible here.
  // An announcement names the address the game will join, so it gets the
  // sender's own, as its launcher would have stamped it: a peer cannot send
  // our game to 127.0.0.1 or to some host on the internet.
  const auto packet = build_udp_packet(UdpPacket{*src, *dst, datagram.src_port, datagram.dst_port,
                                                 stamp_announcement(datagram.dst_port, datagram.payload, *src)});
  // A payload beyond what IPv4 can carry cannot come from a real game; it is
  // the relay's mistake, not a reason to end the player's session.
  if (!packet) return {};

  const auto injected = adapter.inject_packet(*packet);
  if (!injected) return injected.failure();
  if (*injected == Injection::dropped) {
    counters.dropped_ring_full.fetch_add(1, std::memory_order_relaxed);
  } else {
    counters.from_relay.fetch_add(1, std::memory_order_relaxed);
  }
  return {};
}

// One packet read from the adapter: the connectivity check is answered in
// place, game traffic goes to the relay. False when the queue refused, which
// means the writer has ended and the thread should too.
bool bridge_one(std::span<const std::uint8_t> packet, PacketDevice& adapter, const Log& log,
                TrafficCounters& counters, const SendToRelay& send, std::uint16_t own_peer, bool trace) {
  if (const auto reply = answer_connectivity_check(packet)) {
    if (trace) log.line("connectivity check: answered");
    // A lost reply only costs the game one retransmission.
    (void)adapter.inject_packet(*reply);
    return true;
  }
  auto datagram = game_to_relay(own_peer, packet);
  if (!datagram) return true;
  if (trace) log.line("game -> relay   " + describe_datagram(*datagram));
  counters.to_relay.fetch_add(1, std::memory_order_relaxed);
  return send(std::move(*datagram));
}

}  // namespace

std::optional<Ipv4> peer_address(std::uint16_t peer) {
  if (peer > MAX_ADDRESSED_PEER) return std::nullopt;
  return subnet_host(static_cast<std::uint8_t>(peer + FIRST_PEER_HOST));
}

std::optional<std::uint16_t> peer_of_address(const Ipv4& address) {
  if (!in_subnet(address) || address[3] < FIRST_PEER_HOST || address[3] > MAX_ADDRESSED_PEER + FIRST_PEER_HOST) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(address[3] - FIRST_PEER_HOST);
}

std::optional<Datagram> game_to_relay(std::uint16_t own_peer, std::span<const std::uint8_t> bytes) {
  const auto own_address = peer_address(own_peer);
  if (!own_address) return std::nullopt;
  auto packet = parse_udp_packet(bytes);
  if (!packet) return std::nullopt;
  // Only what the local game sends from its virtual address: the system also
  // sends its own chatter (other addresses, services) into the adapter.
  if (packet->src != *own_address) return std::nullopt;
  // Replies to a join may come from 6112 to whatever port the joiner used.
  if (!is_game_port(packet->dst_port) && packet->src_port != GAME_PORT) return std::nullopt;

  std::uint16_t destination;
  if (packet->dst == SUBNET_BROADCAST || packet->dst == LIMITED_BROADCAST) {
    destination = EVERY_PEER;
  } else {
    const auto peer = peer_of_address(packet->dst);
    if (!peer || *peer == own_peer) return std::nullopt;
    destination = *peer;
  }

  return Datagram{destination, packet->src_port, packet->dst_port,
                  stamp_announcement(packet->dst_port, std::move(packet->payload), *own_address)};
}

bool Roster::join(std::uint16_t peer) {
  if (present_.test(peer)) return false;
  present_.set(peer);
  return true;
}

void Roster::leave(std::uint16_t peer) { present_.reset(peer); }

Status handle_relay_message(std::uint16_t own_peer, const RelayMessage& message, Roster& roster,
                            PacketDevice& adapter, TrafficCounters& counters, const Log& log, bool trace) {
  return std::visit(
      [&](const auto& m) -> Status {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, PeerJoined>) {
          // A relay that sends the join again, with the same name or
          // another, changes nothing: the player has been told already.
          if (!roster.join(m.peer)) return {};
          const auto address = peer_address(m.peer);
          log.line(display_text(utf8_prefix(m.player, MAX_PLAYER_NAME_BYTES)) + " is in the room (peer " +
                   std::to_string(m.peer) + ", " + (address ? format_ipv4(*address) : std::string("no address")) +
                   ")");
        } else if constexpr (std::is_same_v<M, PeerLeft>) {
          roster.leave(m.peer);
          log.line("peer " + std::to_string(m.peer) + " left");
        } else if constexpr (std::is_same_v<M, Datagram>) {
          return handle_datagram(own_peer, m, adapter, counters, log, trace);
        } else if constexpr (std::is_same_v<M, Error>) {
          return fail("relay error: " + display_text(m.message));
        }
        // Hello and Welcome mean nothing once the room is joined.
        return {};
      },
      message);
}

std::string traffic_report(const TrafficCounters& counters) {
  std::string line = "forwarded " + std::to_string(counters.to_relay.load()) + " packets to the relay, " +
                     std::to_string(counters.from_relay.load()) + " from it";
  if (const auto dropped = counters.dropped_ring_full.load(); dropped != 0) {
    line += "; " + std::to_string(dropped) + " dropped while the adapter was full";
  }
  return line;
}

std::string describe_datagram(const Datagram& datagram) {
  const std::size_t shown = std::min(datagram.payload.size(), TRACE_BYTES);
  return "peer " + std::to_string(datagram.peer) + " " + std::to_string(datagram.src_port) + "->" +
         std::to_string(datagram.dst_port) + " len " + std::to_string(datagram.payload.size()) + " | " +
         hex_bytes_spaced(std::span(datagram.payload).first(shown));
}

Result<std::thread> start_bridge_thread(std::shared_ptr<PacketDevice> adapter, Log log,
                                        std::shared_ptr<TrafficCounters> counters, SendToRelay send,
                                        AdapterFailed failed, std::uint16_t own_peer, bool trace) {
  auto run = [adapter = std::move(adapter), log = std::move(log), counters = std::move(counters),
              send = std::move(send), failed = std::move(failed), own_peer, trace]() mutable {
    for (;;) {
      // Nothing once the session has raised the stop and nothing is left
      // waiting. A failure ends us too, but the session must hear why:
      // otherwise all the player would see is the relay link winding down
      // behind us.
      auto packet = adapter->read_packet();
      if (!packet) {
        failed(packet.error());
        break;
      }
      if (!*packet) break;
      // The packet goes back to the driver when `packet` is dropped, after
      // the queue took its datagram: while the queue is full we hold one
      // packet and read no more, and the adapter's ring takes the strain.
      if (!bridge_one((*packet)->bytes(), *adapter, log, *counters, send, own_peer, trace)) break;
    }
    // Dropping our sending end now tells the writer nobody else will send.
    send = nullptr;
  };
  try {
    return std::thread(std::move(run));
  } catch (const std::system_error& error) {
    return fail(std::string("cannot start the bridge thread: ") + error.what());
  }
}

}  // namespace corvessa
