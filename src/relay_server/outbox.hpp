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

#include "relay_server/relay_config.hpp"

namespace corvessa {

// A frame as it goes out. A broadcast datagram is one frame shared by every
// receiving member's queue.
using SharedFrame = std::shared_ptr<const std::vector<std::uint8_t>>;

class Outbox {
 public:
  explicit Outbox(OutboxLimits limits) : limits_(limits) {}

  struct Item {
    SharedFrame frame;             // null for a bare Close
    bool datagram = false;
    std::optional<std::uint16_t> close_code;  // set: send this frame (if any), then a WebSocket Close
    std::string close_reason;                 // the Close's reason text
  };

  enum class Outcome {
    Queued,
    Full,    // datagram: dropped; control: the member is hopelessly behind, cut it
    Closed,  // the connection is closing or gone; nothing was queued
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
  Push push_control(SharedFrame frame);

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

  const OutboxLimits limits_;
  mutable std::mutex lock_;
  std::deque<Item> items_;
  std::size_t datagrams_ = 0;
  std::size_t datagram_bytes_ = 0;
  std::size_t control_ = 0;
  bool writing_ = false;
  bool closing_ = false;
};

}  // namespace corvessa
