// One connection's outgoing queue: filled from any network thread, emptied by
// the connection's one writer. No I/O and no clock here: the caller says what
// time it is, and the connection starts its writer when a push says so.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "relay_server/core/metrics.hpp"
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

class Outbox;

// What every member's queue shares: the counters its drops go to and the
// bound on the datagram bytes queued for all members together. Without it a
// queue stands alone (the unit tests' queues).
class OutboxPool {
 public:
  OutboxPool(RelayMetrics& metrics, std::size_t max_queued_bytes) : metrics_(metrics), max_bytes_(max_queued_bytes) {}
  OutboxPool(const OutboxPool&) = delete;
  OutboxPool& operator=(const OutboxPool&) = delete;

  std::size_t queued_bytes() const { return queued_.load(std::memory_order_relaxed); }
  RelayMetrics& metrics() { return metrics_; }

 private:
  friend class Outbox;
  void enrol(Outbox* outbox);
  void withdraw(Outbox* outbox);
  // Called with no queue's lock held, before `bytes` more are queued: past
  // the bound, the largest queues give up their datagrams until the total
  // is an eighth under it, so a relay at its bound does this now and then
  // rather than for every datagram.
  void make_room(std::size_t bytes);

  RelayMetrics& metrics_;
  const std::size_t max_bytes_;
  std::atomic<std::size_t> queued_{0};
  std::mutex lock_;  // taken before any queue's own lock, never after
  std::unordered_set<Outbox*> outboxes_;
};

class Outbox {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Outbox(OutboxLimits limits, OutboxPool* pool = nullptr);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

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
    // Datagrams lost to the queue's bounds by this push: the one pushed
    // (Full), or those it took the place of.
    std::size_t dropped = 0;
  };

  // Queues a datagram from the room's member `sender`. The queue is shared
  // fairly among senders: they take turns by bytes (each sender's next
  // datagram is due when the bytes it has had sent, counted from when it
  // last had nothing queued, are the fewest), so a sender that sends less
  // than its share waits behind at most one datagram of each other sender.
  // When max_datagrams or max_datagram_bytes would be passed, datagrams past
  // their age bound go first, then the newest datagram of the sender holding
  // the most bytes: the pushed one itself (Full) when that is its own sender.
  // An empty queue takes any datagram, so even the largest one can always
  // get through to a member that keeps up.
  Push push_datagram(SharedFrame frame, std::uint16_t sender, Clock::time_point now);

  // Queues Welcome, PeerJoined, PeerLeft: they go out before any datagram
  // and are never dropped for the datagram bounds, so they can pass those by
  // up to max_control messages. Past max_control the queue shuts itself and
  // answers Full.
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

  // Moves queued items into `batch` (appended) until their frames add up to
  // at least `byte_budget` bytes: control messages first, in order, then
  // datagrams in their senders' turns. A datagram that has waited longer
  // than max_datagram_age by `now` is dropped instead (counted as stale):
  // a game has no use for it, and a router's queue would have let it go.
  // At least one item whenever any is queued, so even the largest frame gets
  // through. One lock for the lot, so the writer pays for the queue once per
  // batch rather than once per frame. Returns false when nothing was queued:
  // the writer is idle again and the next push will say start_writer.
  bool pop_batch(std::vector<Item>& batch, std::size_t byte_budget, Clock::time_point now);

  // The connection is over: drops everything queued and refuses all pushes.
  void shut();

  // Figures for tests and diagnostics.
  std::size_t queued_datagrams() const;
  std::size_t queued_datagram_bytes() const;
  std::size_t queued_control() const;

 private:
  friend class OutboxPool;

  static constexpr std::uint32_t NONE = 0xFFFFFFFF;

  // One queued datagram, linked into its sender's queue.
  struct Slot {
    SharedFrame frame;
    Clock::time_point queued_at{};
    std::uint64_t start = 0;  // its sender's sent bytes when its turn comes
    std::uint64_t order = 0;  // breaks ties between equal turns: first queued, first out
    std::uint32_t prev = NONE;
    std::uint32_t next = NONE;
  };
  // One sender's datagrams, oldest first.
  struct Flow {
    std::uint32_t head = NONE;
    std::uint32_t tail = NONE;
    std::size_t bytes = 0;
    std::uint64_t finish = 0;  // where its next datagram's turn starts, at the earliest
  };
  // A sender's next turn; stale once that datagram has gone another way.
  struct Turn {
    std::uint64_t start;
    std::uint64_t order;
    std::uint16_t sender;
  };

  Push push_locked(Item item);
  bool cancel_join_locked(std::uint16_t peer);
  void clear_datagrams_locked();
  std::uint32_t take_slot();
  // Unlinks the slot from its sender's queue and frees it.
  SharedFrame remove_locked(std::uint16_t sender, std::uint32_t slot);
  void add_turn_locked(std::uint16_t sender);
  // The earliest turn is the heap's top.
  static bool later(const Turn& a, const Turn& b);
  void sift_top_down_locked();
  // Drops the oldest datagrams past their age bound; returns how many.
  std::size_t drop_stale_locked(Clock::time_point now);
  // The sender holding the most bytes, counting `extra` for `incoming`.
  std::uint16_t largest_flow_locked(std::uint16_t incoming, std::size_t extra) const;
  // The pool's: gives up datagrams, newest of the largest sender first,
  // until at most `keep` bytes are queued; returns the bytes given up.
  std::size_t shed(std::size_t keep);
  void account_locked(std::ptrdiff_t bytes);

  const OutboxLimits limits_;
  OutboxPool* const pool_;
  mutable std::mutex lock_;
  std::deque<Item> control_items_;  // control messages and the Close, in order
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_slots_;
  std::vector<Flow> flows_;  // by sender id, grown to the largest seen
  std::vector<Turn> turns_;  // a heap: the earliest turn on top
  std::uint64_t now_serving_ = 0;  // the start of the last datagram taken
  std::uint64_t next_order_ = 0;
  std::size_t datagrams_ = 0;
  std::size_t datagram_bytes_ = 0;
  std::atomic<std::size_t> shown_bytes_{0};  // datagram_bytes_, for the pool to read without the lock
  std::size_t control_ = 0;
  // Peers whose PeerJoined is in the queue, so a PeerLeft looks through the
  // queue only when there is something to cancel. A handful at most, except
  // for a member that has stopped reading.
  std::vector<std::uint16_t> unsent_joins_;
  bool writing_ = false;
  bool closing_ = false;
};

}  // namespace corvessa::relay_core
