// The WebSocket side of a relay connection. Header-only because it is a
// template on the stream (ws or wss): HttpSession makes it at the upgrade,
// and listener.cpp is the one file that instantiates it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "relay_frame/relay_frame.hpp"
#include "relay_server/core/connection_limits.hpp"
#include "relay_server/core/hub.hpp"
#include "relay_server/core/log_text.hpp"
#include "relay_server/core/outbox.hpp"
#include "relay_server/core/rate_bucket.hpp"
#include "relay_server/core/rooms.hpp"
#include "relay_server/net/coalescing_stream.hpp"
#include "relay_server/net/net_common.hpp"

namespace corvessa::relay_net {

using relay_core::Connection;
using relay_core::ConnectionLimits;
using relay_core::DropReason;
using relay_core::Hub;
using relay_core::Member;
using relay_core::MemberBudget;
using relay_core::Membership;
using relay_core::Outbox;
using relay_core::PeerNews;
using relay_core::SharedFrame;

// The largest message a member may send: the largest valid Datagram frame.
inline constexpr std::size_t MAX_MESSAGE_BYTES = MAX_DATAGRAM_PAYLOAD + DATAGRAM_HEADER_SIZE;
// A read buffer that once held a large datagram goes back to this size, so
// one big message does not cost a member's memory for the rest of its stay.
inline constexpr std::size_t KEPT_READ_BUFFER_BYTES = 16 * 1024;

// One launcher's WebSocket connection: waits for its Hello, joins it to a
// room, forwards its datagrams, and writes what the room sends it through one
// writer fed by its Outbox.
template <class Stream>
class MemberSession final : public Connection,
                            public Member,
                            public std::enable_shared_from_this<MemberSession<Stream>> {
 public:
  MemberSession(Stream&& stream, std::shared_ptr<const void> tls_context, Hub& hub, ConnectionLimits::Ticket seat)
      : tls_context_(std::move(tls_context)),
        ws_(std::move(stream)),
        executor_(ws_.get_executor()),
        hub_(hub),
        seat_(std::move(seat)),
        outbox_(hub.config.outbox),
        budget_(hub.config.member_datagrams_per_second, hub.config.member_bytes_per_second, Clock::now()),
        deadline_(executor_),
        close_timer_(executor_) {}

  ~MemberSession() override {
    // Normally the read loop has ended and left the room already; this is for
    // a session torn down with the io_context, so rooms never keep a dangling
    // member.
    if (membership_) hub_.rooms.leave(*membership_);
    if (counted_) hub_.metrics.connections.fetch_sub(1, std::memory_order_relaxed);
    hub_.untrack(this);
  }

  // On the connection's strand, with the upgrade request read by the HTTP side.
  void run(http::request<http::string_body> request) {
    ws_.next_layer().set_owner(this->weak_from_this());
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, "corvessa-relay"); }));
    // A datagram goes out as one frame, whatever its size.
    ws_.auto_fragment(false);
    ws_.binary(true);
    // Pings and pongs count as signs of life for the idle limit. The callback
    // runs inside our own reads, on the strand, while a read holds us alive.
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { last_activity_ = Clock::now(); });
    ws_.async_accept(request, beast::bind_front_handler(&MemberSession::on_accept, this->shared_from_this()));
  }

  void shut_down() override {
    net::post(executor_, [self = this->shared_from_this()] {
      if (self->state_ == State::Accepting) {
        self->cut();
      } else {
        self->close_with(nullptr, websocket::close_code::going_away, "relay shutting down");
      }
    });
  }

  Outbox::Outcome deliver_datagram(const SharedFrame& frame) override {
    const auto push = outbox_.push_datagram(frame);
    if (push.start_writer) start_writer();
    return push.outcome;
  }

  void deliver_control(const SharedFrame& frame, PeerNews news) override {
    const auto push = outbox_.push_control(frame, news);
    if (push.start_writer) start_writer();
    if (push.outcome == Outbox::Outcome::Full) {
      if (auto self = this->weak_from_this().lock()) {
        net::post(executor_, [self] {
          self->hub_.log(self->subject() + " cut: not reading its messages");
          self->cut();
        });
      }
    }
  }

 private:
  enum class State { Accepting, Open, Closing, Ended };

  std::string subject() const {
    return membership_ ? relay_core::member_subject(membership_->peer, membership_->player, membership_->room_name)
                       : std::string(relay_core::NEW_CONNECTION);
  }

  void on_accept(error_code ec) {
    if (ec) return;  // a bad upgrade request; Beast has answered it
    state_ = State::Open;
    counted_ = true;
    hub_.metrics.connections.fetch_add(1, std::memory_order_relaxed);
    last_activity_ = Clock::now();
    hello_deadline_ = last_activity_ + hub_.config.hello_limit;
    arm_deadline(next_deadline());
    do_read();
  }

  // Reads a message piece by piece, so an oversize one is noticed at the
  // first byte too many and answered with our own Close (1009), while its
  // remaining frames are read and thrown away. Leaving that to Beast's own
  // message limit would cut the TCP connection with the rest unread, and the
  // member would see a reset instead of the Close.
  void do_read() {
    ws_.async_read_some(buffer_, MAX_MESSAGE_BYTES + 1,
                        beast::bind_front_handler(&MemberSession::on_read, this->shared_from_this()));
  }

  void on_read(error_code ec, std::size_t) {
    if (ec) {
      ended(ec);
      return;
    }
    last_activity_ = Clock::now();
    if (oversize_ || buffer_.size() > MAX_MESSAGE_BYTES) {
      buffer_.consume(buffer_.size());
      if (!oversize_ && state_ == State::Open) {
        refuse_message("message larger than " + std::to_string(MAX_MESSAGE_BYTES) + " bytes",
                       websocket::close_code::too_big);
      }
      oversize_ = true;
    }
    if (!ws_.is_message_done()) return do_read();
    oversize_ = false;
    // While closing we only read on to receive the member's Close reply.
    if (state_ == State::Open) {
      if (ws_.got_text()) {
        refuse_message("text message", websocket::close_code::unknown_data);
      } else {
        handle_frame(bytes_of(buffer_), last_activity_);
      }
    }
    buffer_.consume(buffer_.size());
    if (buffer_.capacity() > KEPT_READ_BUFFER_BYTES) buffer_.shrink_to_fit();
    do_read();
  }

  void handle_frame(std::span<const std::uint8_t> frame, Clock::time_point arrived) {
    // Datagrams are nearly all the traffic; they are forwarded as the bytes
    // that came in, so they need no decoding.
    if (membership_ && is_whole_datagram(frame)) {
      forward(frame, arrived);
      return;
    }
    const DecodeResult decoded = decode_frame(frame);
    if (!decoded.message) {
      refuse_message(to_string(*decoded.error), websocket::close_code::bad_payload);
      return;
    }
    const RelayMessage& message = *decoded.message;
    if (membership_) {
      if (std::holds_alternative<Datagram>(message)) {
        forward(frame, arrived);
      } else {
        protocol_violation(message);
      }
    } else if (const auto* hello = std::get_if<Hello>(&message)) {
      join(*hello);
    } else {
      protocol_violation(message);
    }
  }

  // A datagram counts against the sender's budget once, when it arrives,
  // whether it goes to one member or to the whole room: the budget is about
  // what one member may make the relay do, and a broadcast is one decision.
  void forward(std::span<const std::uint8_t> frame, Clock::time_point arrived) {
    if (!budget_.admit(arrived, frame.size() - DATAGRAM_HEADER_SIZE)) {
      hub_.metrics.count_drop(DropReason::RateLimited);
      return;
    }
    hub_.rooms.forward(*membership_, frame);
  }

  void join(const Hello& hello) {
    auto joined = hub_.rooms.join(hello, *this, seat_.client());
    if (!joined) {
      hub_.log(relay_core::refused_line(hello.player, hello.room, seat_.client(), joined.error()));
      close_with(error_frame(joined.error()), websocket::close_code::normal, "");
      return;
    }
    membership_ = std::move(joined.value());
    hub_.log(relay_core::joined_line(membership_->peer, membership_->player, membership_->room_name));
    arm_deadline(next_deadline());
  }

  void protocol_violation(const RelayMessage& message) {
    const std::string text = std::string("unexpected ") + message_name(message);
    hub_.log(subject() + " closed: " + text);
    close_with(error_frame(text), websocket::close_code::policy_error, "");
  }

  // A message that is not a relay frame at all: no Error (the member does not
  // speak our protocol), only the close code and the reason.
  void refuse_message(const std::string& reason, websocket::close_code code) {
    hub_.log(subject() + " closed: " + reason);
    close_with(nullptr, code, reason);
  }

  static SharedFrame error_frame(const std::string& text) {
    return std::make_shared<std::vector<std::uint8_t>>(encode_frame(Error{text}));
  }

  // ---- deadlines: the Hello limit before the join, the idle limit throughout.

  void arm_deadline(Clock::time_point at) {
    deadline_.expires_at(at);
    deadline_.async_wait(beast::bind_front_handler(&MemberSession::on_deadline, this->shared_from_this()));
  }

  void on_deadline(error_code ec) {
    if (ec || state_ != State::Open) return;
    const auto now = Clock::now();
    // A wake-up can be stale (the deadline moved while it was queued), so the
    // deadline is always worked out afresh.
    if (!membership_ && now >= hello_deadline_) {
      const std::string reason = "no Hello within " + seconds_text(hub_.config.hello_limit);
      hub_.log(subject() + " closed: " + reason);
      close_with(nullptr, websocket::close_code::policy_error, reason);
      return;
    }
    const auto idle_due = last_activity_ + hub_.config.idle_limit;
    if (now >= idle_due) {
      const std::string reason = "idle for " + seconds_text(hub_.config.idle_limit);
      hub_.log(subject() + " closed: " + reason);
      close_with(nullptr, websocket::close_code::policy_error, reason);
      return;
    }
    arm_deadline(next_deadline());
  }

  // The idle limit always applies; before the join the Hello limit as well.
  Clock::time_point next_deadline() const {
    const auto idle_due = last_activity_ + hub_.config.idle_limit;
    return membership_ ? idle_due : std::min(idle_due, hello_deadline_);
  }

  // ---- closing

  // Sends `last` (if any) and a Close after whatever joins and leaves are
  // still queued. A member that does not let that through and answer within
  // the close grace is cut.
  void close_with(SharedFrame last, websocket::close_code code, std::string reason) {
    if (state_ != State::Open) return;
    state_ = State::Closing;
    deadline_.cancel();
    const auto push = outbox_.push_close(std::move(last), static_cast<std::uint16_t>(code), std::move(reason));
    if (push.start_writer) write_next();
    close_timer_.expires_after(hub_.config.close_grace);
    close_timer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (!ec) self->cut();
    });
  }

  // Ends the TCP connection at once; every pending operation completes with
  // an error and the read loop ends.
  void cut() { beast::get_lowest_layer(ws_).close(); }

  void ended(error_code ec) {
    const bool was_open = state_ == State::Open;
    state_ = State::Ended;
    if (was_open && !is_ordinary_end(ec)) {
      hub_.log(subject() + " closed: " + ec.message());
    }
    deadline_.cancel();
    close_timer_.cancel();
    outbox_.shut();
    if (membership_) {
      hub_.rooms.leave(*membership_);
      hub_.log(relay_core::left_line(membership_->peer, membership_->player, membership_->room_name));
      membership_.reset();
    }
    // A write may still be waiting on a member that stopped reading.
    cut();
  }

  // ---- the one writer
  //
  // Datagrams, joins and leaves do not go through Beast's async_write: each
  // would cost a composed operation, a buffer sequence and a completion of
  // its own, for a frame whose header is two or four bytes we can write
  // ourselves. The writer takes what is queued in batches and appends the
  // frames to the coalescing layer, which sends them in one socket write.
  // Beast still does the Close handshake and answers pings; see
  // coalescing_stream.hpp for why its frames and ours never interleave.

  void start_writer() {
    // Called under a room's lock from any thread: hop onto our strand. A
    // session already being destroyed has nobody left to write to.
    //
    // Deferred rather than posted: the sender's read handler is the caller,
    // and the writer's work (append the frames, one send) is short, so it
    // runs on this same thread as soon as that handler returns. A post would
    // wake another network thread for every datagram: one more wake-up and
    // hand-off per datagram (bench/play's hop trace counts them) for work
    // this thread does at once.
    if (auto self = this->weak_from_this().lock()) {
      net::defer(executor_, [self] { self->write_next(); });
    }
  }

  void write_next() {
    auto& out = ws_.next_layer();
    std::uint64_t datagrams = 0;
    std::uint64_t payload_bytes = 0;
    const auto count_forwarded = [&] {
      if (datagrams == 0) return;
      hub_.metrics.datagrams_forwarded.fetch_add(datagrams, std::memory_order_relaxed);
      hub_.metrics.bytes_forwarded.fetch_add(payload_bytes, std::memory_order_relaxed);
    };
    for (;;) {
      if (out.failed()) {
        count_forwarded();
        outbox_.shut();
        cut();
        return;
      }
      const std::size_t room = out.room();
      if (room == 0) {
        // A member that reads slowly or not at all: leave the rest in the
        // queue, whose bounds now drop datagrams, until the socket catches up.
        count_forwarded();
        out.async_wait_room([self = this->shared_from_this()](error_code) { self->write_next(); });
        return;
      }
      batch_.clear();
      if (!outbox_.pop_batch(batch_, room)) break;  // drained; the next push restarts us
      for (Outbox::Item& item : batch_) {
        // Once Beast has sent or answered a Close, nothing may follow it;
        // the read loop is about to end the session.
        if (!ws_.is_open()) break;
        if (item.frame) out.append_binary_frame(*item.frame);
        if (item.datagram) {
          ++datagrams;
          payload_bytes += item.frame->size() - DATAGRAM_HEADER_SIZE;
        }
        if (item.close_code) {
          // The last item there will be: the Close goes after everything
          // appended so far, because Beast's frames join the same buffer.
          count_forwarded();
          send_close(*item.close_code, std::move(item.close_reason));
          batch_.clear();
          return;
        }
      }
      out.flush();
    }
    batch_.clear();
    out.flush();
    count_forwarded();
  }

  void send_close(std::uint16_t code, std::string text) {
    const websocket::close_reason reason(static_cast<websocket::close_code>(code), text);
    // Whatever becomes of the Close, the read loop ends the session: with
    // the member's Close reply, with the connection's end, or when the close
    // timer cuts a member that does not answer.
    ws_.async_close(reason, [self = this->shared_from_this()](error_code) {});
  }

  // The TLS context this connection was accepted with (null for ws): a
  // reload gives new connections another one, and this one must outlive
  // the stream that uses it.
  const std::shared_ptr<const void> tls_context_;
  websocket::stream<CoalescingStream<Stream>> ws_;
  const net::any_io_executor executor_;
  Hub& hub_;
  const ConnectionLimits::Ticket seat_;  // given back when the connection is gone
  Outbox outbox_;
  MemberBudget budget_;  // the read loop's alone
  net::steady_timer deadline_;
  net::steady_timer close_timer_;
  beast::flat_buffer buffer_;
  std::vector<Outbox::Item> batch_;  // the writer's, kept to reuse its storage
  std::optional<Membership> membership_;
  State state_ = State::Accepting;
  bool counted_ = false;
  bool oversize_ = false;  // the message being read has passed the limit
  Clock::time_point last_activity_{};
  Clock::time_point hello_deadline_{};
};

}  // namespace corvessa::relay_net
