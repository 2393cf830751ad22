// One member's conversation with the relay, apart from its stream: what each
// message means in each state, the Hello and idle limits, which WebSocket
// close code and which Error end a conversation and the log line that says
// why, the member's seat in its room and its sending budget. The network
// side (net/member_session.hpp) reads, writes and keeps the timers; it asks
// this what to do at every turn and does it. No I/O here, and no clock: the
// caller says what time it is.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relay_frame/relay_frame.hpp"
#include "relay_server/core/connection_limits.hpp"
#include "relay_server/core/hub.hpp"
#include "relay_server/core/rate_bucket.hpp"
#include "relay_server/core/rooms.hpp"

namespace corvessa::relay_core {

// The largest message a member may send: the largest valid Datagram frame.
inline constexpr std::size_t MAX_MESSAGE_BYTES = MAX_DATAGRAM_PAYLOAD + DATAGRAM_HEADER_SIZE;

// The WebSocket close codes the relay sends (RFC 6455).
enum class CloseCode : std::uint16_t {
  Normal = 1000,           // a refused join, after its Error
  GoingAway = 1001,        // the relay is shutting down
  UnsupportedData = 1003,  // a text message
  BadPayload = 1007,       // a frame that does not decode
  PolicyViolation = 1008,  // an unexpected message, no Hello in time, idle
  TooBig = 1009,           // a message larger than MAX_MESSAGE_BYTES
};

class MemberProtocol {
 public:
  using Clock = std::chrono::steady_clock;

  // How the relay ends the conversation: an Error with `error` first when it
  // is set, then a WebSocket Close with `code` and `reason`.
  struct Close {
    std::optional<std::string> error;
    CloseCode code = CloseCode::Normal;
    std::string reason;
    bool operator==(const Close&) const = default;
  };

  // In a cluster, a join waits for a seat: ask the hub's SeatRegistry for
  // one of `candidates` of `room` and hand the answer to claimed().
  struct Claim {
    RoomKey room{};
    std::vector<std::uint16_t> candidates;
    bool operator==(const Claim&) const = default;
  };

  // What the network side does after an event, besides reading on.
  struct Next {
    // Queue this Close behind what the member's queue holds, stop the
    // deadline and give the member the close grace to answer.
    std::optional<Close> close;
    // Arm the deadline for this moment; deadline_passed() is then due.
    std::optional<Clock::time_point> deadline;
    // End the TCP connection now.
    bool cut = false;
    std::optional<Claim> claim;
    bool operator==(const Next&) const = default;
  };

  // `member` is the connection as its room sees it, `seat` what the
  // connection limits gave it; `now` starts the sending budget. `hub` and
  // `member` must outlive this object. On the connection's strand, as is
  // every call below.
  MemberProtocol(Hub& hub, Member& member, ConnectionLimits::Ticket seat, Clock::time_point now);
  // release(), if that has not happened yet.
  ~MemberProtocol();
  MemberProtocol(const MemberProtocol&) = delete;
  MemberProtocol& operator=(const MemberProtocol&) = delete;

  // The WebSocket upgrade is done: the Hello limit starts, and the
  // connection counts as open.
  Next accepted(Clock::time_point now);

  // The SeatRegistry's answer to the Claim: the member joins with that id,
  // or is refused with the text. A conversation that has ended meanwhile
  // gives the seat back.
  Next claimed(Result<std::uint16_t> seat);

  // A sign of life other than a message: a ping or a pong.
  void heard(Clock::time_point now);

  // A read has finished. `message` is what has been read of the current
  // message so far (all of it once `done`), `text` says it is a text
  // message. Past MAX_MESSAGE_BYTES the member is closed (1009) at once,
  // and the rest of that message is passed over: while skipping() the
  // caller drops what it has read. A whole message is handled only while the
  // conversation is open: while closing, reads go on only for the member's
  // Close reply.
  Next received(Clock::time_point now, std::span<const std::uint8_t> message, bool done, bool text);

  // True while the rest of a message that is too large is being passed over.
  bool skipping() const { return skipping_; }

  // The deadline armed last has passed (or its timer woke up late, or for
  // a deadline moved since): closes the member for its Hello or for
  // idleness, or says when to look again.
  Next deadline_passed(Clock::time_point now);

  // The relay is shutting down: a member gets a Close (1001), a connection
  // not yet upgraded is cut.
  Next shut_down();

  // The member's queue of joins and leaves overflowed: it is not reading at
  // all. Logs and counts it; the caller cuts the connection.
  void not_reading();

  // In a cluster, the member's seat was given to somebody else while this
  // node was cut off: Error `reason` and a Close, logged.
  Next evicted(std::string_view reason);

  // The member's socket has stopped taking what the relay holds for it (the
  // writer waits for room), or has taken some again. Stuck for the stuck
  // limit, the member is closed with Error "not reading its messages": its
  // queue and buffers are the relay's memory, and its room hears PeerLeft.
  Next stalled(Clock::time_point now);
  void moving();

  // The connection has ended. `failure` is the transport's reason when the
  // end was not an ordinary one (the member went away, or we cut it); it is
  // logged if the conversation was open. The member leaves its room.
  void ended(std::optional<std::string_view> failure);

  // Gives back the member's seat in its room and its count among open
  // connections. Idempotent; the destructor's work, for a caller that needs
  // it done at a moment of its own.
  void release();

  // Whom the log lines about this connection name: the joined member, or
  // "new connection".
  std::string subject() const;

 private:
  enum class State { Accepting, Open, Closing, Ended };

  Next handle_frame(std::span<const std::uint8_t> frame, Clock::time_point arrived);
  void forward(std::span<const std::uint8_t> frame, Clock::time_point arrived);
  Next join(const Hello& hello);
  Next protocol_violation(const RelayMessage& message);
  Next refuse_message(const std::string& reason, CloseCode code);
  Next close(std::optional<std::string> error, CloseCode code, std::string reason);
  void leave();
  Clock::time_point next_deadline() const;

  Hub& hub_;
  Member& member_;
  const ConnectionLimits::Ticket seat_;  // given back when the conversation is gone
  MemberBudget budget_;
  std::optional<Membership> membership_;
  // The Hello whose seat is being claimed in the cluster.
  std::optional<Hello> joining_;
  State state_ = State::Accepting;
  bool counted_ = false;   // among the open connections of the metrics
  bool skipping_ = false;  // the message being read has passed the limit
  Clock::time_point last_activity_{};
  Clock::time_point hello_deadline_{};
  std::optional<Clock::time_point> stalled_since_;
};

}  // namespace corvessa::relay_core
