// The WebSocket side of a relay connection. Header-only because it is a
// template on the stream (ws or wss): HttpSession makes it at the upgrade,
// and listener.cpp is the one file that instantiates it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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
#include "relay_server/core/member_protocol.hpp"
#include "relay_server/core/outbox.hpp"
#include "relay_server/core/rooms.hpp"
#include "relay_server/net/coalescing_stream.hpp"
#include "relay_server/net/net_common.hpp"

namespace corvessa::relay_net {

using relay_core::Connection;
using relay_core::ConnectionLimits;
using relay_core::Hub;
using relay_core::Member;
using relay_core::MemberProtocol;
using relay_core::Outbox;
using relay_core::PeerNews;
using relay_core::SharedFrame;

// A read buffer that once held a large datagram goes back to this size, so
// one big message does not cost a member's memory for the rest of its stay.
inline constexpr std::size_t KEPT_READ_BUFFER_BYTES = 16 * 1024;

// One launcher's WebSocket connection: reads its messages, keeps its timers
// and writes what its room sends it through one writer fed by its Outbox.
// What each message means, and when and how the conversation ends, is the
// MemberProtocol's to say; this does what it says.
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
        protocol_(hub, *this, std::move(seat), Clock::now()),
        outbox_(hub.config.outbox, &hub.outboxes),
        deadline_(executor_),
        close_timer_(executor_) {}

  ~MemberSession() override {
    // The hub hears that this connection is gone only once nothing of it is
    // left in a room or among the open connections.
    protocol_.release();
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
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { protocol_.heard(Clock::now()); });
    ws_.async_accept(request, beast::bind_front_handler(&MemberSession::on_accept, this->shared_from_this()));
  }

  void shut_down() override {
    net::post(executor_, [self = this->shared_from_this()] { self->follow(self->protocol_.shut_down()); });
  }

  std::size_t deliver_datagram(const SharedFrame& frame, std::uint16_t sender, Clock::time_point now) override {
    const auto push = outbox_.push_datagram(frame, sender, now);
    if (push.start_writer) start_writer();
    return push.dropped;
  }

  void deliver_control(const SharedFrame& frame, PeerNews news) override {
    const auto push = outbox_.push_control(frame, news);
    if (push.start_writer) start_writer();
    if (push.outcome == Outbox::Outcome::Full) {
      if (auto self = this->weak_from_this().lock()) {
        net::post(executor_, [self] {
          self->protocol_.not_reading();
          self->cut();
        });
      }
    }
  }

  void evict(std::string_view reason) override {
    if (auto self = this->weak_from_this().lock()) {
      net::post(executor_, [self, reason = std::string(reason)] { self->follow(self->protocol_.evicted(reason)); });
    }
  }

 private:
  void on_accept(error_code ec) {
    if (ec) return;  // a bad upgrade request; Beast has answered it
    follow(protocol_.accepted(Clock::now()));
    do_read();
  }

  // Reads a message piece by piece, so that one too large is noticed at the
  // first byte too many (see MemberProtocol::received).
  void do_read() {
    ws_.async_read_some(buffer_, relay_core::MAX_MESSAGE_BYTES + 1,
                        beast::bind_front_handler(&MemberSession::on_read, this->shared_from_this()));
  }

  void on_read(error_code ec, std::size_t) {
    if (ec) {
      ended(ec);
      return;
    }
    const bool done = ws_.is_message_done();
    follow(protocol_.received(Clock::now(), bytes_of(buffer_), done, ws_.got_text()));
    if (done || protocol_.skipping()) buffer_.consume(buffer_.size());
    if (done && buffer_.capacity() > KEPT_READ_BUFFER_BYTES) buffer_.shrink_to_fit();
    do_read();
  }

  // Does what the protocol says: cut, close, or look again at a deadline.
  void follow(MemberProtocol::Next next) {
    if (next.cut) {
      cut();
      return;
    }
    if (next.close) close_with(std::move(*next.close));
    if (next.deadline) arm_deadline(*next.deadline);
    if (next.claim) claim_seat(std::move(*next.claim));
  }

  // In a cluster the seat comes from the cluster's store, on the store's
  // own thread; the answer comes back to this connection's strand. The
  // session stays alive for it, so a seat taken for a member already gone
  // is given back (MemberProtocol::claimed).
  void claim_seat(MemberProtocol::Claim claim) {
    hub_.seats->claim(claim.room, std::move(claim.candidates),
                      [self = this->shared_from_this()](Result<std::uint16_t> seat) {
                        net::post(self->executor_, [self, seat = std::move(seat)]() mutable {
                          self->follow(self->protocol_.claimed(std::move(seat)));
                        });
                      });
  }

  void arm_deadline(Clock::time_point at) {
    deadline_.expires_at(at);
    deadline_.async_wait(beast::bind_front_handler(&MemberSession::on_deadline, this->shared_from_this()));
  }

  void on_deadline(error_code ec) {
    if (ec) return;
    follow(protocol_.deadline_passed(Clock::now()));
  }

  // ---- closing

  // Sends the Error (if any) and a Close after whatever joins and leaves are
  // still queued. A member that does not let that through and answer within
  // the close grace is cut.
  void close_with(MemberProtocol::Close close) {
    deadline_.cancel();
    SharedFrame error;
    if (close.error) error = std::make_shared<std::vector<std::uint8_t>>(encode_frame(Error{*close.error}));
    const auto push =
        outbox_.push_close(std::move(error), static_cast<std::uint16_t>(close.code), std::move(close.reason));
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
    deadline_.cancel();
    close_timer_.cancel();
    outbox_.shut();
    if (is_ordinary_end(ec)) {
      protocol_.ended(std::nullopt);
    } else {
      protocol_.ended(ec.message());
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
        // queue, whose bounds now drop datagrams, until the socket catches
        // up. One that never does is let go after the stuck limit.
        count_forwarded();
        if (!stalled_) {
          stalled_ = true;
          follow(protocol_.stalled(Clock::now()));
        }
        out.async_wait_room([self = this->shared_from_this()](error_code) {
          if (self->stalled_) {
            self->stalled_ = false;
            self->protocol_.moving();
          }
          self->write_next();
        });
        return;
      }
      batch_.clear();
      if (!outbox_.pop_batch(batch_, room, Clock::now())) break;  // drained; the next push restarts us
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
  MemberProtocol protocol_;  // holds the connection's seat until it is gone
  Outbox outbox_;
  net::steady_timer deadline_;
  net::steady_timer close_timer_;
  beast::flat_buffer buffer_;
  std::vector<Outbox::Item> batch_;  // the writer's, kept to reuse its storage
  bool stalled_ = false;             // the writer waits for the socket to take more
};

}  // namespace corvessa::relay_net
