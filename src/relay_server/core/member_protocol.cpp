#include "relay_server/core/member_protocol.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "relay_server/core/log_text.hpp"
#include "relay_server/core/metrics.hpp"

namespace corvessa::relay_core {
namespace {

// "10 s", or "300 ms" for a limit that is no whole number of seconds.
std::string duration_text(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// Why a member whose downlink never moves is let go: the Error it is sent
// and the log line's reason.
constexpr std::string_view NOT_READING = "not reading its messages";

// What a join hears while the relay drains, and the log line's reason.
constexpr std::string_view DRAINING = "relay is draining";

}  // namespace

MemberProtocol::MemberProtocol(Hub& hub, Member& member, ConnectionLimits::Ticket seat, Clock::time_point now)
    : hub_(hub),
      member_(member),
      seat_(std::move(seat)),
      budget_(hub.config.member_datagrams_per_second, hub.config.member_bytes_per_second,
              hub.config.member_deliveries_per_second, now) {}

MemberProtocol::~MemberProtocol() { release(); }

void MemberProtocol::release() {
  // Normally the member has left when its connection ended; this is for a
  // session torn down with the io_context, so rooms never keep a dangling
  // member.
  if (membership_) {
    hub_.rooms.leave(*membership_);
    membership_.reset();
  }
  if (counted_) {
    hub_.metrics.connections.fetch_sub(1, std::memory_order_relaxed);
    counted_ = false;
  }
}

std::string MemberProtocol::subject() const {
  return membership_ ? member_subject(membership_->peer, membership_->player, membership_->room_name)
                     : std::string(NEW_CONNECTION);
}

MemberProtocol::Next MemberProtocol::accepted(Clock::time_point now) {
  state_ = State::Open;
  counted_ = true;
  hub_.metrics.connections.fetch_add(1, std::memory_order_relaxed);
  last_activity_ = now;
  hello_deadline_ = now + hub_.config.hello_limit;
  return {.deadline = next_deadline()};
}

void MemberProtocol::heard(Clock::time_point now) { last_activity_ = now; }

MemberProtocol::Next MemberProtocol::received(Clock::time_point now, std::span<const std::uint8_t> message, bool done,
                                              bool text) {
  last_activity_ = now;
  // A message too large is noticed at the first byte too many and answered
  // with our own Close, while its remaining frames are read and thrown away:
  // cutting the connection with the rest unread would show the member a
  // reset instead of the Close.
  if (skipping_ || message.size() > MAX_MESSAGE_BYTES) {
    Next next;
    if (!skipping_ && state_ == State::Open) {
      next = refuse_message("message larger than " + std::to_string(MAX_MESSAGE_BYTES) + " bytes",
                            CloseCode::TooBig);
    }
    skipping_ = !done;
    return next;
  }
  if (!done || state_ != State::Open) return {};
  if (text) return refuse_message("text message", CloseCode::UnsupportedData);
  return handle_frame(message, now);
}

MemberProtocol::Next MemberProtocol::handle_frame(std::span<const std::uint8_t> frame, Clock::time_point arrived) {
  // Datagrams are nearly all the traffic; they are forwarded as the bytes
  // that came in, so they need no decoding.
  if (membership_ && is_whole_datagram(frame)) {
    forward(frame, arrived);
    return {};
  }
  const DecodeResult decoded = decode_frame(frame);
  if (!decoded.message) return refuse_message(to_string(*decoded.error), CloseCode::BadPayload);
  const RelayMessage& message = *decoded.message;
  if (membership_) {
    if (!std::holds_alternative<Datagram>(message)) return protocol_violation(message);
    forward(frame, arrived);
    return {};
  }
  if (const auto* hello = std::get_if<Hello>(&message); hello && !joining_) return join(*hello);
  return protocol_violation(message);
}

// A datagram counts against the sender's budget when it arrives: once as a
// datagram and by its payload, and once for every member it reaches, since
// that is what it makes the relay do (a broadcast in a full room is 252
// writes and 252 times its bytes out).
void MemberProtocol::forward(std::span<const std::uint8_t> frame, Clock::time_point arrived) {
  const std::size_t deliveries = hub_.rooms.reach(*membership_, frame);
  if (!budget_.admit(arrived, frame.size() - DATAGRAM_HEADER_SIZE, deliveries)) {
    hub_.metrics.count_drop(DropReason::RateLimited);
    return;
  }
  hub_.rooms.forward(*membership_, frame, arrived);
}

MemberProtocol::Next MemberProtocol::join(const Hello& hello) {
  // Refused as a full relay is, after the Hello: a launcher that listed
  // other nodes joins the next one, and a connection upgraded before the
  // drain began cannot slip in.
  if (hub_.draining()) {
    hub_.log(refused_line(hello.player, hello.room, seat_.client(), DRAINING));
    return close(std::string(DRAINING), CloseCode::Normal, "");
  }
  if (hub_.seats != nullptr) {
    auto candidates = hub_.rooms.seat_candidates(hello, seat_.client());
    if (!candidates) {
      hub_.log(refused_line(hello.player, hello.room, seat_.client(), candidates.error()));
      return close(candidates.error(), CloseCode::Normal, "");
    }
    joining_ = hello;
    return {.deadline = next_deadline(), .claim = Claim{hub_.rooms.key_of(hello.room), std::move(*candidates)}};
  }
  auto joined = hub_.rooms.join(hello, member_, seat_.client());
  if (!joined) {
    hub_.log(refused_line(hello.player, hello.room, seat_.client(), joined.error()));
    return close(joined.error(), CloseCode::Normal, "");
  }
  membership_ = std::move(joined.value());
  hub_.log(joined_line(membership_->peer, membership_->player, membership_->room_name));
  return {.deadline = next_deadline()};
}

MemberProtocol::Next MemberProtocol::claimed(Result<std::uint16_t> seat) {
  if (!joining_) return {};
  const Hello hello = std::move(*joining_);
  joining_.reset();
  const auto give_back = [&] {
    if (seat) hub_.seats->release(hub_.rooms.key_of(hello.room), seat.value());
  };
  if (state_ != State::Open) {
    give_back();
    return {};
  }
  if (!seat) {
    hub_.log(refused_line(hello.player, hello.room, seat_.client(), seat.error()));
    return close(seat.error(), CloseCode::Normal, "");
  }
  auto joined = hub_.rooms.join(hello, member_, seat_.client(), seat.value());
  if (!joined) {
    give_back();
    hub_.log(refused_line(hello.player, hello.room, seat_.client(), joined.error()));
    return close(joined.error(), CloseCode::Normal, "");
  }
  membership_ = std::move(joined.value());
  hub_.log(joined_line(membership_->peer, membership_->player, membership_->room_name));
  return {.deadline = next_deadline()};
}

MemberProtocol::Next MemberProtocol::protocol_violation(const RelayMessage& message) {
  const std::string text = std::string("unexpected ") + message_name(message);
  hub_.log(subject() + " closed: " + text);
  return close(text, CloseCode::PolicyViolation, "");
}

// A message that is not a relay frame at all: no Error (the member does not
// speak our protocol), only the close code and the reason.
MemberProtocol::Next MemberProtocol::refuse_message(const std::string& reason, CloseCode code) {
  hub_.log(subject() + " closed: " + reason);
  return close(std::nullopt, code, reason);
}

MemberProtocol::Next MemberProtocol::close(std::optional<std::string> error, CloseCode code, std::string reason) {
  if (state_ != State::Open) return {};
  state_ = State::Closing;
  return {.close = Close{std::move(error), code, std::move(reason)}};
}

MemberProtocol::Next MemberProtocol::deadline_passed(Clock::time_point now) {
  if (state_ != State::Open) return {};
  // The deadline is always worked out afresh: the timer may have woken for
  // one that has moved since.
  if (!membership_ && !joining_ && now >= hello_deadline_) {
    const std::string reason = "no Hello within " + duration_text(hub_.config.hello_limit);
    hub_.log(subject() + " closed: " + reason);
    return close(std::nullopt, CloseCode::PolicyViolation, reason);
  }
  if (stalled_since_ && now >= *stalled_since_ + hub_.config.stuck_limit) {
    hub_.metrics.evicted_not_reading.fetch_add(1, std::memory_order_relaxed);
    hub_.log(subject() + " closed: " + std::string(NOT_READING));
    return close(std::string(NOT_READING), CloseCode::PolicyViolation, std::string(NOT_READING));
  }
  if (now >= last_activity_ + hub_.config.idle_limit) {
    const std::string reason = "idle for " + duration_text(hub_.config.idle_limit);
    hub_.log(subject() + " closed: " + reason);
    return close(std::nullopt, CloseCode::PolicyViolation, reason);
  }
  return {.deadline = next_deadline()};
}

// The idle limit always applies; before the join the Hello limit as well,
// and while the socket takes nothing the stuck limit.
MemberProtocol::Clock::time_point MemberProtocol::next_deadline() const {
  auto due = last_activity_ + hub_.config.idle_limit;
  if (!membership_ && !joining_) due = std::min(due, hello_deadline_);
  if (stalled_since_) due = std::min(due, *stalled_since_ + hub_.config.stuck_limit);
  return due;
}

MemberProtocol::Next MemberProtocol::stalled(Clock::time_point now) {
  if (state_ != State::Open || stalled_since_) return {};
  stalled_since_ = now;
  return {.deadline = next_deadline()};
}

void MemberProtocol::moving() { stalled_since_.reset(); }

MemberProtocol::Next MemberProtocol::shut_down() {
  if (state_ == State::Accepting) return {.cut = true};
  return close(std::nullopt, CloseCode::GoingAway, "relay shutting down");
}

void MemberProtocol::not_reading() {
  hub_.metrics.evicted_not_reading.fetch_add(1, std::memory_order_relaxed);
  hub_.log(subject() + " cut: " + std::string(NOT_READING));
}

MemberProtocol::Next MemberProtocol::evicted(std::string_view reason) {
  if (state_ != State::Open || !membership_) return {};
  hub_.log(subject() + " closed: " + std::string(reason));
  return close(std::string(reason), CloseCode::Normal, "");
}

void MemberProtocol::ended(std::optional<std::string_view> failure) {
  const bool was_open = state_ == State::Open;
  state_ = State::Ended;
  if (was_open && failure) hub_.log(subject() + " closed: " + std::string(*failure));
  leave();
}

void MemberProtocol::leave() {
  if (!membership_) return;
  hub_.rooms.leave(*membership_);
  hub_.log(left_line(membership_->peer, membership_->player, membership_->room_name));
  membership_.reset();
}

}  // namespace corvessa::relay_core
