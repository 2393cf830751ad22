// One connection's outgoing queue: filled from any network thread, emptied by
// the connection's one writer. No I/O here; the connection starts its writer
// when a push says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "relay_server/core/relay_config.hpp"

namespace corvessa::relay_core {

// A frame as it goes out. A broadcast datagram is one frame shared by every
// receiving member's queue.
using SharedFrame = std::shared_ptr<const std::vector<std::uint8_t>>;

// Whom a control message is news of: a PeerJoined or a PeerLeft and its
// peer id, or nothing (Welcome).
struct PeerNews {
  enum class Kind : std::uint8_t { None, Joined, Left };
  Kind kind = Kind::None;
  std::uint16_t peer = 0;

  static PeerNews joined(std::uint16_t peer) { return {Kind::Joined, peer}; }
  static PeerNews left(std::uint16_t peer) { return {Kind::Left, peer}; }
};

class Outbox {
 public:
  explicit Outbox(OutboxLimits limits) : limits_(limits) {}

  struct Item {
    SharedFrame frame;             // null for a bare Close
    bool datagram = false;
    std::optional<std::uint16_t> close_code;  // set: send this frame (if any), then a WebSocket Close
    std::string close_reason;                 // the Close's reason text
    PeerNews news;                            // a control message's
  };

  enum class Outcome {
    Queued,
    Full,       // datagram: dropped; control: the member is hopelessly behind, cut it
    Closed,     // the connection is closing or gone; nothing was queued
    Cancelled,  // control: a PeerLeft took its PeerJoined, still unsent, out of the queue
  };
  struct Push {
    Outcome outcome;
    // The writer was idle and now owns the queue: the caller must start it.
    bool start_writer = false;
  };

  // Queues a datagram unless max_datagrams or max_datagram_bytes would be
  // passed. An empty queue takes any datagram, so even the largest one can
  // always get through to a member that keeps up.
  Push push_datagram(SharedFrame frame);

  // Queues Welcome, PeerJoined, PeerLeft: never dropped for the datagram
  // bounds, so they can pass those by up to max_control messages. Past
  // max_control the queue shuts itself and answers Full.
  //
  // News that cancels is never queued: a PeerLeft whose PeerJoined is still
  // in the queue takes that PeerJoined out and is itself dropped (Cancelled),
  // since the member would only learn of a peer that is gone already. The
  // bound counts what remains, so churn in a room (players, or somebody
  // joining and leaving in a loop) never fills the queue of a member that
  // reads, however slowly; only one that reads nothing at all reaches it.
  // Datagrams that peer sent in between stay: a LAN drops nothing for a
  // machine it has not heard of either.
  Push push_control(SharedFrame frame, PeerNews news = {});

  // Ends the conversation: queued datagrams are discarded, then `last` (an
  // Error, or null) and a Close with `code` and `reason` are queued.
  // Everything pushed afterwards is refused with Closed. A second close is
  // refused too.
  Push push_close(SharedFrame last, std::uint16_t code, std::string reason = {});

  // Moves queued items, oldest first, into `batch` (appended) until their
  // frames add up to at least `byte_budget` bytes; at least one item whenever
  // any is queued, so even the largest frame gets through. One lock for the
  // lot, so the writer pays for the queue once per batch rather than once per
  // frame. Returns false when nothing was queued: the writer is idle again and
  // the next push will say start_writer.
  bool pop_batch(std::vector<Item>& batch, std::size_t byte_budget);

  // The connection is over: drops everything queued and refuses all pushes.
  void shut();

  // Figures for tests and diagnostics.
  std::size_t queued_datagrams() const;
  std::size_t queued_datagram_bytes() const;
  std::size_t queued_control() const;

 private:
  Push push_locked(Item item);
  bool cancel_join_locked(std::uint16_t peer);

  const OutboxLimits limits_;
  mutable std::mutex lock_;
  std::deque<Item> items_;
  std::size_t datagrams_ = 0;
  std::size_t datagram_bytes_ = 0;
  std::size_t control_ = 0;
  // Peers whose PeerJoined is in the queue, so a PeerLeft looks through the
  // queue only when there is something to cancel. A handful at most, except
  // for a member that has stopped reading.
  std::vector<std::uint16_t> unsent_joins_;
  bool writing_ = false;
  bool closing_ = false;
};

}  // namespace corvessa::relay_core
