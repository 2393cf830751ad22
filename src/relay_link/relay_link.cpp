// The link's logic: joining, the reader that feeds next_event, and the writer
// task. Everything that touches the connection runs on one strand, so the
// reader and the writer never race inside the WebSocket stream even on a
// multi-threaded runtime. Beast itself stays behind Transport.
#include "relay_link/relay_link.hpp"

#include <chrono>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/display_text.hpp"
#include "common/spawn.hpp"
#include "relay_link/outbox.hpp"
#include "relay_link/relay_url.hpp"
#include "relay_link/transport.hpp"

namespace corvessa {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

using Clock = std::chrono::steady_clock;
using Event = Result<std::optional<RelayMessage>>;

// What the reader hands to next_event. The channel wants a default-constructible
// value, which Result is not.
struct ReadEvent {
  std::optional<RelayMessage> message;
  std::optional<std::string> error;
};

ReadEvent to_read_event(Event event) {
  if (!event) return ReadEvent{std::nullopt, event.error()};
  return ReadEvent{std::move(*event), std::nullopt};
}

Event from_read_event(ReadEvent event) {
  if (event.error) return fail(std::move(*event.error));
  return std::move(event.message);
}

bool is_last(const Event& event) { return !event || !event->has_value(); }

// One relay message: a binary message decoded, a text message refused, the
// end of the connection as nullopt. Pings and pongs never get this far.
asio::awaitable<Event> read_relay_message(Transport& transport) {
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

// The writer's life. Running: sending messages and pings. Stopping: told to
// stop by the owner; it leaves without a word. Stopped: it has, and writes
// nothing more. Closing: it left on its own (no sending end left, or a send
// failed) and its Close frame is on its way or out; Beast then reads the
// relay's reply. Closed: its task has ended after that.
enum class WriterState { Running, Stopping, Stopped, Closing, Closed };

// What the writer does next, one case of its wait each: send a message, say
// goodbye once every sending end is gone, ping when the keepalive is due, or
// leave because the owner ended the outbox under it. A new reason to wake
// the writer is one more alternative here, one more place in next_turn
// that finds it, and one more take_turn.
struct KeepaliveDue {};
struct OutboxEnded {};
using WriterTurn = std::variant<RelayMessage, SendersGone, KeepaliveDue, OutboxEnded>;

WriterTurn as_turn(Outgoing item) {
  return std::visit([](auto& taken) -> WriterTurn { return std::move(taken); }, item);
}

// The connection and the state the reader and the writer share. Everything
// but `outbox_` and `events_` (both thread-safe) is touched on `strand_`
// only.
class LinkCore : public std::enable_shared_from_this<LinkCore> {
 public:
  LinkCore(LinkStrand strand, std::unique_ptr<Transport> transport, std::chrono::milliseconds keepalive)
      : strand_(strand),
        transport_(std::move(transport)),
        keepalive_(keepalive),
        timer_(strand),
        events_(strand, 0),
        outbox_(std::make_shared<Outbox>(strand)) {}

  // Last resort, should the runtime drop the writer without running it to
  // its end: producers must never wait on a queue nobody empties.
  ~LinkCore() { outbox_->end(); }

  const std::shared_ptr<Outbox>& outbox() const { return outbox_; }

  void start() {
    auto self = shared_from_this();
    asio::co_spawn(strand_, run_reader(self), [](std::exception_ptr) {});
    asio::co_spawn(strand_, run_writer(self),
                   asio::bind_cancellation_slot(writer_cancel_.slot(), [self](std::exception_ptr) {
                     self->outbox_->end();
                     self->writer_ = self->writer_ == WriterState::Closing ? WriterState::Closed : WriterState::Stopped;
                     if (self->read_half_dropped_) self->transport_->close_socket();
                   }));
  }

  // Any thread. The next event from the reader, or nullopt when the wait was
  // cancelled; a cancelled wait loses nothing, the reader keeps its message
  // for the next call.
  asio::awaitable<std::optional<Event>> next_event() {
    auto [ec, event] = co_await events_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return from_read_event(std::move(event));
  }

  // Any thread: producers fail from now on; the writer ends without a Close.
  void stop_writer() {
    outbox_->end();
    asio::post(strand_, [self = shared_from_this()] {
      // Once the Close is on its way there is nothing left to stop.
      if (self->writer_ != WriterState::Running) return;
      self->writer_ = WriterState::Stopping;
      self->writer_cancel_.emit(asio::cancellation_type::terminal);
    });
  }

  // Any thread: the owner lets go of the read side. The connection closes now
  // if the writer is finished (or only waiting for the relay's Close reply),
  // else when it finishes.
  void drop_read_half() {
    events_.close();
    asio::post(strand_, [self = shared_from_this()] {
      self->read_half_dropped_ = true;
      if (self->writer_ != WriterState::Running && self->writer_ != WriterState::Stopping) {
        self->transport_->close_socket();
      }
    });
  }

 private:
  static asio::awaitable<void> run_reader(std::shared_ptr<LinkCore> self) {
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
      auto event = co_await read_relay_message(*self->transport_);
      // Once our Close is out, Beast's close takes over reading and ends a
      // pending read with operation_aborted when the relay's reply has come:
      // for the owner that is simply the end of the connection.
      const bool said_goodbye = self->writer_ == WriterState::Closing || self->writer_ == WriterState::Closed;
      if (!event && said_goodbye) event = std::optional<RelayMessage>{};
      const bool last = is_last(event);
      // Hands over one message at a time: the next read starts once this one
      // is taken, so a slow owner slows the relay rather than filling memory.
      auto [ec] = co_await self->events_.async_send(error_code{}, to_read_event(std::move(event)),
                                                    asio::as_tuple(asio::use_awaitable));
      if (ec || last) co_return;
    }
  }

  static asio::awaitable<void> run_writer(std::shared_ptr<LinkCore> self) {
    co_await asio::this_coro::throw_if_cancelled(false);
    // The keepalive's first tick would be due at once; it is consumed here,
    // so the first ping goes out one full period after the join.
    self->next_ping_ = Clock::now() + self->keepalive_;
    while (self->writer_ == WriterState::Running) {
      WriterTurn turn = co_await self->next_turn();
      if (self->writer_ != WriterState::Running) break;
      auto taking = std::visit([&self](auto& t) { return self->take_turn(std::move(t)); }, turn);
      const WriterState next = co_await std::move(taking);
      // A stop that came while the turn was under way stands.
      if (self->writer_ == WriterState::Running) self->writer_ = next;
    }
    if (self->writer_ != WriterState::Closing) co_return;
    // No sending end left, or a send failed: say goodbye; a failure here
    // changes nothing. From here on the writer counts as finished: dropping
    // the read half closes the connection at once instead of waiting for the
    // relay's Close reply, which Beast's close would otherwise read.
    self->outbox_->end();
    (void)co_await self->transport_->close();
  }

  // The writer's wait: a keepalive that is due goes first (there is one per
  // period, so it cannot starve the messages), then whatever is queued, and
  // with nothing queued the first of "a message arrives" and "the keepalive
  // falls due".
  asio::awaitable<WriterTurn> next_turn() {
    for (;;) {
      const auto now = Clock::now();
      if (now >= next_ping_) {
        // A tick missed while a write was stuck is not made up for: one ping
        // now, the next one a period later.
        next_ping_ += keepalive_;
        if (next_ping_ <= now) next_ping_ = now + keepalive_;
        co_return KeepaliveDue{};
      }
      if (auto item = outbox_->try_take()) co_return as_turn(std::move(*item));
      // The writer's one timer runs to its next deadline, so far only the
      // keepalive's.
      timer_.expires_at(next_ping_);
      // Not the awaitable operator ||: it drops the loser's result, and a
      // message taken in the same moment as the timer fired would be lost.
      auto [order, take_error, item, tick_error] =
          co_await asio::experimental::make_parallel_group(outbox_->async_take(asio::deferred),
                                                           timer_.async_wait(asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      (void)order;
      if (!take_error) co_return as_turn(std::move(item));
      // Neither came: the outbox has ended, or the writer was cancelled.
      if (tick_error) co_return OutboxEnded{};
    }
  }

  // Each turn, and what the writer is afterwards.
  asio::awaitable<WriterState> take_turn(RelayMessage message) {
    const auto frame = encode_frame(message);
    const Status written = co_await transport_->write_binary(frame);
    co_return written ? WriterState::Running : WriterState::Closing;
  }
  asio::awaitable<WriterState> take_turn(KeepaliveDue) {
    const bool pinged = co_await transport_->ping();
    co_return pinged ? WriterState::Running : WriterState::Closing;
  }
  asio::awaitable<WriterState> take_turn(SendersGone) { co_return WriterState::Closing; }
  asio::awaitable<WriterState> take_turn(OutboxEnded) { co_return WriterState::Stopping; }

  LinkStrand strand_;
  std::unique_ptr<Transport> transport_;
  std::chrono::milliseconds keepalive_;
  Clock::time_point next_ping_{};
  asio::steady_timer timer_;
  asio::experimental::concurrent_channel<void(error_code, ReadEvent)> events_;
  std::shared_ptr<Outbox> outbox_;
  asio::cancellation_signal writer_cancel_;
  WriterState writer_ = WriterState::Running;
  bool read_half_dropped_ = false;
};

}  // namespace

struct RelayLink::Impl {
  std::uint16_t peer = 0;
  QueueSender sender;
  std::shared_ptr<LinkCore> core;
  // Once the relay has closed or failed, every later call answers the same.
  std::optional<Event> ended;

  ~Impl() {
    // Our own sending end goes first: if it was the last one, the writer
    // drains the queue and sends its Close before the read side lets go.
    sender = QueueSender{};
    if (core) core->drop_read_half();
  }
};

RelayLink::RelayLink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RelayLink::RelayLink(RelayLink&&) noexcept = default;
RelayLink& RelayLink::operator=(RelayLink&&) noexcept = default;
RelayLink::~RelayLink() = default;

std::uint16_t RelayLink::peer() const { return impl_ ? impl_->peer : 0; }

QueueSender RelayLink::take_sender() { return impl_ ? std::move(impl_->sender) : QueueSender{}; }

asio::awaitable<Result<std::optional<RelayMessage>>> RelayLink::next_event() {
  if (!impl_) co_return fail("relay link is not connected");
  if (impl_->ended) co_return *impl_->ended;
  auto event = co_await impl_->core->next_event();
  if (!event) co_return fail("IO error: " + error_code(asio::error::operation_aborted).message());
  if (is_last(*event)) impl_->ended = *event;
  co_return std::move(*event);
}

void RelayLink::stop_writer() {
  if (impl_) impl_->core->stop_writer();
}

namespace {

// The whole join, on the link's strand.
asio::awaitable<Result<RelayLink>> join(LinkStrand strand, RelayUrl url, std::string room, std::string player,
                                        LinkSettings settings) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // Not a ?: with a co_await in each branch (GCC 12 workaround).
  Result<std::unique_ptr<Transport>> opened = fail("");
  if (url.tls) {
    opened = co_await open_tls(strand, url, settings);
  } else {
    opened = co_await open_plain(strand, url, settings);
  }
  if (!opened) co_return opened.failure();
  auto transport = std::move(*opened);

  const auto hello = encode_frame(Hello{PROTOCOL_VERSION, std::move(room), std::move(player)});
  if (auto sent = co_await transport->write_binary(hello); !sent) co_return sent.failure();

  auto reply = co_await read_relay_message(*transport);
  if (!reply) co_return reply.failure();
  if (reply->has_value()) {
    if (const auto* welcome = std::get_if<Welcome>(&**reply)) {
      auto core = std::make_shared<LinkCore>(strand, std::move(transport), settings.keepalive);
      auto impl = std::make_unique<RelayLink::Impl>();
      impl->peer = welcome->peer;
      impl->core = core;
      // The link's own sending end exists before the writer starts, so the
      // writer never sees a queue without senders by mistake.
      impl->sender = QueueSender(core->outbox());
      core->start();
      co_return RelayLink(std::move(impl));
    }
    // The reason is the relay's own text: shown escaped, like the text form
    // below, so that it can neither forge a log line nor drive the console.
    if (const auto* error = std::get_if<Error>(&**reply)) {
      co_return fail("relay refused: " + display_text(error->message));
    }
  }
  co_return fail("unexpected reply from relay: " + to_string(*reply));
}

}  // namespace

asio::awaitable<Result<RelayLink>> connect(std::string url, std::string room, std::string player,
                                           LinkSettings settings) {
  // A bad URL fails here, before anything touches the network.
  auto parsed = parse_relay_url(url);
  if (!parsed) co_return parsed.failure();
  if (settings.keepalive <= std::chrono::milliseconds::zero()) settings.keepalive = std::chrono::milliseconds(1);
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await spawn_and_wait(
      strand, join(strand, std::move(*parsed), std::move(room), std::move(player), std::move(settings)));
}

}  // namespace corvessa
