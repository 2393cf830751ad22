// The link's tasks. Everything that touches the connection runs on one
// strand, so the tasks never race inside the WebSocket stream, nor over what
// they share, even on a multi-threaded runtime.
#include "relay_link/link_core.hpp"

#include <atomic>
#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvessa {

namespace asio = boost::asio;
using boost::system::error_code;

bool is_last(const LinkEvent& event) { return !event || !event->has_value(); }

asio::awaitable<LinkEvent> read_relay_message(Transport& transport) {
  auto incoming = co_await transport.read();
  if (!incoming) co_return incoming.failure();
  switch (incoming->kind) {
    case Incoming::Kind::Closed:
      co_return std::optional<RelayMessage>{};
    case Incoming::Kind::Text:
      co_return fail("relay sent a text message");
    case Incoming::Kind::Binary:
      break;
  }
  auto decoded = decode_frame(incoming->payload);
  if (decoded.error) co_return fail(to_string(*decoded.error));
  co_return std::move(decoded.message);
}

namespace {

using Clock = std::chrono::steady_clock;

using Clock = std::chrono::steady_clock;

// What the reader hands to next_event. The channel wants a default-constructible
// value, which Result is not.
struct ReadEvent {
  std::optional<RelayMessage> message;
  std::optional<std::string> error;
};

ReadEvent to_read_event(LinkEvent event) {
  if (!event) return ReadEvent{std::nullopt, event.error()};
  return ReadEvent{std::move(*event), std::nullopt};
}

LinkEvent from_read_event(ReadEvent event) {
  if (event.error) return fail(std::move(*event.error));
  return std::move(event.message);
}

// The connection and the state its tasks share. Four tasks run on `strand_`,
// joined like the play session's sources: the writer, which alone writes;
// the keepalive, which only queues pings; the watchdog, which alone decides
// that the relay has gone silent; and the reader, which feeds next_event.
// Everything but `queue_`, `events_` and `round_trip_` (all thread-safe) is
// touched on the strand only, so what one task learns (the time of a
// message, that the writer has ended) is a plain member the others read,
// with no lock and no message between them.
class Tasks final : public LinkCore, public std::enable_shared_from_this<Tasks> {
 public:
  Tasks(LinkStrand strand, std::unique_ptr<Transport> transport, const LinkSettings& settings)
      : strand_(strand),
        transport_(std::move(transport)),
        keepalive_(settings.keepalive),
        silence_(settings.silence_deadline),
        keepalive_timer_(strand),
        silence_timer_(strand),
        events_(strand, 0),
        queue_(std::make_shared<LinkQueue>(strand)) {}

  // Last resort, should the runtime drop the tasks without running them to
  // their end: producers must never wait on a queue nobody empties.
  ~Tasks() override { queue_->end(); }

  const std::shared_ptr<LinkQueue>& queue() const override { return queue_; }

  void start() override {
    using namespace asio::experimental::awaitable_operators;
    heard_at_ = Clock::now();
    // Called from inside the reader's reads, so on the strand. The transport
    // lives as long as this core, and its reads only while a task holds it.
    transport_->on_control_frame([this](ControlFrame kind) { heard_control_frame(kind); });
    auto self = shared_from_this();
    asio::co_spawn(strand_,
                   [](std::shared_ptr<Tasks> core) -> asio::awaitable<void> {
                     co_await (core->write() && core->keep_alive() && core->watch_silence() && core->read());
                   }(self),
                   [self](std::exception_ptr) {});
  }

  std::optional<Clock::duration> round_trip() const override {
    const auto ticks = round_trip_.load();
    if (ticks < 0) return std::nullopt;
    return Clock::duration(ticks);
  }

  asio::awaitable<std::optional<LinkEvent>> next_event() override {
    auto [ec, event] = co_await events_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return from_read_event(std::move(event));
  }

  void stop_writer() override {
    queue_->end();
    asio::post(strand_, [self = shared_from_this()] {
      // Once the Close is on its way there is nothing left to stop.
      if (self->writer_done_ || self->said_goodbye_) return;
      self->stopping_ = true;
      self->writer_cancel_.emit(asio::cancellation_type::terminal);
    });
  }

  void drop_read_half() override {
    events_.close();
    asio::post(strand_, [self = shared_from_this()] {
      self->read_half_dropped_ = true;
      if (self->writer_done_ || self->said_goodbye_) self->transport_->close_socket();
    });
  }

 private:
  // The writer: the queue's items in order, then, when no sending end is
  // left or a send failed, the goodbye. The owner's stop and the silence
  // end it without one. It runs with a cancellation of its own, so that the
  // owner's stop also ends a write the relay is not taking.
  asio::awaitable<void> write() {
    auto [thrown] = co_await asio::co_spawn(
        strand_, write_queue(), asio::bind_cancellation_slot(writer_cancel_.slot(), asio::as_tuple(asio::use_awaitable)));
    (void)thrown;
    writer_done_ = true;
    // Nothing is left to ping for or to guard.
    keepalive_timer_.cancel();
    silence_timer_.cancel();
    if (read_half_dropped_) transport_->close_socket();
  }

  asio::awaitable<void> write_queue() {
    co_await asio::this_coro::throw_if_cancelled(false);
    bool goodbye = false;
    for (;;) {
      // The owner's stop may come between two waits, when it reaches no
      // operation: the flag is what the writer goes by.
      if (stopping_) break;
      auto item = co_await queue_->take();
      if (!item || stopping_) break;
      if (std::holds_alternative<SendersGone>(*item)) {
        goodbye = true;
        break;
      }
      const bool sent = co_await send(std::move(*item));
      if (!sent) {
        // A send that ended because the connection was closed for silence,
        // or by the owner's stop, ends the writer without a Close: the relay
        // would not read it.
        goodbye = !silent_ && !stopping_;
        break;
      }
    }
    queue_->end();
    if (!goodbye) co_return;
    // From here on the writer counts as finished: dropping the read half
    // closes the connection at once instead of waiting for the relay's
    // Close reply, which Beast's close would otherwise read.
    said_goodbye_ = true;
    (void)co_await transport_->close();
  }

  asio::awaitable<bool> send(Outgoing item) {
    if (std::holds_alternative<KeepalivePing>(item)) {
      ping_queued_ = false;
      // A pong answers the oldest ping not yet answered: relays answer in
      // order, and may answer several pings with one pong.
      if (!ping_out_) ping_out_ = Clock::now();
      co_return co_await transport_->ping();
    }
    const auto frame = encode_frame(std::get<RelayMessage>(item));
    const Status written = co_await transport_->write_binary(frame);
    co_return static_cast<bool>(written);
  }

  // The keepalive: a ping into the queue every period, the first one period
  // after the join. A ping still waiting in the queue is not joined by
  // another, so ticks missed while a write was stuck are not made up for.
  asio::awaitable<void> keep_alive() {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto next = Clock::now() + keepalive_;
    while (!writer_done_) {
      keepalive_timer_.expires_at(next);
      (void)co_await keepalive_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (writer_done_) break;
      if (!ping_queued_) {
        ping_queued_ = true;
        Outgoing ping = KeepalivePing{};
        const bool queued = co_await queue_->send(std::move(ping));
        if (!queued) break;
      }
      next += keepalive_;
      if (const auto now = Clock::now(); next <= now) next = now + keepalive_;
    }
  }

  // The watchdog: at the silence deadline it closes the socket, which ends
  // the read and any write under way, the stuck one included. It sleeps to
  // the deadline and looks again, since whatever was heard meanwhile moved
  // it: a message read costs no timer of its own. It guards as long as the
  // writer runs; without the writer's pings a quiet relay is no sign.
  asio::awaitable<void> watch_silence() {
    co_await asio::this_coro::throw_if_cancelled(false);
    while (!writer_done_) {
      const auto now = Clock::now();
      const auto ends = silence_ends(now);
      if (now >= ends) {
        fall_silent();
        break;
      }
      silence_timer_.expires_at(ends);
      (void)co_await silence_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  // The reader: one relay message at a time, handed over once the owner
  // takes it, so a slow owner slows the relay rather than filling memory.
  asio::awaitable<void> read() {
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
      auto event = co_await read_relay_message(*transport_);
      if (is_last(event) && silent_) {
        // The watchdog closed the connection under this read.
        event = fail("relay stopped answering");
      } else if (!event && said_goodbye_) {
        // Once our Close is out, Beast's close takes over reading and ends
        // a pending read with operation_aborted when the relay's reply has
        // come: for the owner that is simply the end of the connection.
        event = std::optional<RelayMessage>{};
      }
      const bool last = is_last(event);
      if (last) reader_done_ = true;
      // Meanwhile nothing is read, so the relay's silence is not counted.
      holding_ = true;
      auto [ec] = co_await events_.async_send(error_code{}, to_read_event(std::move(event)),
                                              asio::as_tuple(asio::use_awaitable));
      holding_ = false;
      heard_at_ = Clock::now();
      if (ec || last) co_return;
    }
  }

  // When the relay's silence ends the link, if nothing is heard before.
  // Never while the reader has stopped (the relay's last word is in), and
  // not while the owner has yet to take the reader's event: nothing is read
  // then, so nothing can be heard, and the relay is not to blame.
  Clock::time_point silence_ends(Clock::time_point now) const {
    if (reader_done_ || read_half_dropped_) return Clock::time_point::max();
    return (holding_ ? now : heard_at_) + silence_;
  }

  // Like a relay that closed the connection, with its own reason: producers
  // fail from now on, the writer stops without a Close (which could only
  // wait behind what the relay does not read), and closing the socket ends
  // the read and any send under way; the reader then reports the silence.
  void fall_silent() {
    silent_ = true;
    queue_->end();
    transport_->close_socket();
  }

  // Any control frame is news from the relay; a pong also ends the round
  // trip of the oldest ping not yet answered. An unasked pong measures
  // nothing.
  void heard_control_frame(ControlFrame kind) {
    const auto now = Clock::now();
    heard_at_ = now;
    if (kind != ControlFrame::Pong || !ping_out_) return;
    round_trip_.store((now - *ping_out_).count());
    ping_out_.reset();
  }

  LinkStrand strand_;
  std::unique_ptr<Transport> transport_;
  std::chrono::milliseconds keepalive_;
  std::chrono::milliseconds silence_;
  asio::steady_timer keepalive_timer_;
  asio::steady_timer silence_timer_;
  asio::experimental::concurrent_channel<void(error_code, ReadEvent)> events_;
  std::shared_ptr<LinkQueue> queue_;
  asio::cancellation_signal writer_cancel_;
  // The owner stopped the writer.
  bool stopping_ = false;
  // The writer's Close is on its way or out.
  bool said_goodbye_ = false;
  bool writer_done_ = false;
  bool read_half_dropped_ = false;
  bool reader_done_ = false;
  // The reader waits for the owner to take an event.
  bool holding_ = false;
  bool silent_ = false;
  bool ping_queued_ = false;
  // When the relay was last heard from: a message read, a control frame.
  Clock::time_point heard_at_{};
  // When the oldest ping not yet answered went out.
  std::optional<Clock::time_point> ping_out_;
  // The latest round trip in clock ticks; negative until the first pong.
  std::atomic<Clock::rep> round_trip_{-1};
};

}  // namespace

std::shared_ptr<LinkCore> LinkCore::make(LinkStrand strand, std::unique_ptr<Transport> transport,
                                         const LinkSettings& settings) {
  return std::make_shared<Tasks>(strand, std::move(transport), settings);
}

}  // namespace corvessa
