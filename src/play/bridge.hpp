// The bridge between the virtual adapter and the relay: the virtual subnet and
// its peer addresses, the forwarding rules in both directions, and the bridge
// thread that carries the game's packets to the relay link's outgoing queue.
#pragma once

#include <atomic>
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "adapter/packet_device.hpp"
#include "common/result.hpp"
#include "log/log.hpp"
#include "packet/packet.hpp"
#include "packet/virtual_lan.hpp"
#include "relay_frame/relay_frame.hpp"

namespace corvessa {

// 10.77.0.(peer + 2) for peer ids 0 to MAX_ADDRESSED_PEER (252); nothing
// above.
std::optional<Ipv4> peer_address(std::uint16_t peer);
// The inverse: peer id x - 2 for 10.77.0.x with x from 2 to 254; else nothing.
std::optional<std::uint16_t> peer_of_address(const Ipv4& address);

// Packets handed to the relay, packets injected from it, and packets from it
// dropped because the adapter's ring was full. Each counter has one writer
// (bridge thread, session thread); the report reads them all.
struct TrafficCounters {
  std::atomic<std::uint64_t> to_relay{0};
  std::atomic<std::uint64_t> from_relay{0};
  std::atomic<std::uint64_t> dropped_ring_full{0};
};

// The periodic report: "forwarded {} packets to the relay, {} from it", and
// "; {} dropped while the adapter was full" after it once any were dropped.
std::string traffic_report(const TrafficCounters& counters);

// The Datagram to queue for a packet the system sent into the adapter, or
// nothing when it is not the local game's LAN traffic for another peer or the
// whole room. Announcements get the own virtual address stamped in. Pure.
std::optional<Datagram> game_to_relay(std::uint16_t own_peer, std::span<const std::uint8_t> packet);

// Who the relay has said is in the room: a PeerJoined for a peer already
// present is no news, so a relay that repeats one fills no log. Every peer
// id has its bit, so no relay can make it grow. Used on the session's
// thread only.
class Roster {
 public:
  // True when `peer` was not present; it is now.
  bool join(std::uint16_t peer);
  void leave(std::uint16_t peer);
  bool contains(std::uint16_t peer) const { return present_.test(peer); }

 private:
  std::bitset<std::size_t{1} << 16> present_;
};

// Handles one message from the relay on the session's thread: notes joins
// and leaves in `roster` and logs them, a PeerJoined for a peer already
// present not at all; injects other peers' datagrams into `adapter` as
// unicast packets to the own address (counting them in `from_relay`, or in
// `dropped_ring_full` when the adapter had no room), drops unusable ones
// quietly. Announcements get the sender's own virtual address stamped in, so
// no peer can point the game anywhere else. Texts from the relay (player
// names, Error messages) are escaped as the relay codec's text form escapes
// strings before they are logged; a player name is first cut to the
// MAX_PLAYER_NAME_BYTES a relay accepts (on a character boundary), so one
// line stays one screen line however long the relay's name. Fails with
// "relay error: {}" for a relay Error and with the injection's error text
// when a datagram cannot be injected for any other reason than a full ring;
// either ends the session.
Status handle_relay_message(std::uint16_t own_peer, const RelayMessage& message, Roster& roster,
                            PacketDevice& adapter, TrafficCounters& counters, const Log& log, bool trace);

// "peer {} {}->{} len {} | {}": peer, ports, payload length and the first 16
// payload bytes in spaced upper-case hex. For trace lines.
std::string describe_datagram(const Datagram& datagram);

// The bridge thread's way into the relay link's outgoing queue: blocks while
// the queue is full and answers false once the writer has ended. The thread
// owns it and drops it when it ends, so the queue then has no producer left.
using SendToRelay = std::function<bool(RelayMessage)>;

// Called once from the bridge thread, with the adapter's failure text, when
// reading the adapter fails (the session's own stop is no failure). The
// thread ends right after; the call comes before it lets go of its sending
// end, so the session hears of it before the link winds down.
using AdapterFailed = std::function<void(std::string)>;

// Starts the bridge thread. It reads the adapter until read_packet answers
// the stop or fails (the failure is handed to `failed` first) or `send`
// refuses a message, answers the connectivity check in place, and hands
// every other packet that game_to_relay accepts to `send`. The caller joins
// the thread. Fails with "cannot start the bridge thread: {}" when the
// system refuses a thread.
Result<std::thread> start_bridge_thread(std::shared_ptr<PacketDevice> adapter, Log log,
                                        std::shared_ptr<TrafficCounters> counters, SendToRelay send,
                                        AdapterFailed failed, std::uint16_t own_peer, bool trace);

}  // namespace corvessa
