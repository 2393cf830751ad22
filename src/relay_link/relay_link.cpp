// The link's logic: joining, the reader that feeds next_event, and the writer
// task. Everything that touches the connection runs on one strand, so the
// reader and the writer never race inside the WebSocket stream even on a
// multi-threaded runtime. Beast itself stays behind Transport.
#include "relay_link/relay_link.hpp"

#include <chrono>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/display_text.hpp"
#include "common/spawn.hpp"
#include "relay_link/outgoing_queue.hpp"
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

// The connection and the state the reader and the writer share. All members
// but `queue` and `events` (both thread-safe) are touched on `strand` only.
class LinkCore : public std::enable_shared_from_this<LinkCore> {
 public:
  LinkCore(LinkStrand strand, std::unique_ptr<Transport> transport, std::chrono::milliseconds keepalive)
      : strand_(strand), transport_(std::move(transport)), keepalive_(keepalive), wake_(strand), events_(strand, 0) {}

  ~LinkCore() {
    // Last resort, should the runtime drop the writer without running it to
    // its end: producers must never block on a queue nobody empties.
    if (queue_) queue_->end_writer();
  }

  static std::shared_ptr<LinkCore> create(LinkStrand strand, std::unique_ptr<Transport> transport,
                                          std::chrono::milliseconds keepalive) {
    auto core = std::make_shared<LinkCore>(strand, std::move(transport), keepalive);
    // Producers wake a sleeping writer by cancelling its timer, on the strand.
    core->queue_ = std::make_shared<OutgoingQueue>(
        OUTGOING_QUEUE_CAPACITY, [weak = std::weak_ptr<LinkCore>(core)] {
          if (auto core = weak.lock()) asio::post(core->strand_, [core] { core->wake_.cancel(); });
        });
    return core;
  }

  const std::shared_ptr<OutgoingQueue>& queue() const { return queue_; }

  void start() {
    auto self = shared_from_this();
    asio::co_spawn(strand_, run_reader(self), [](std::exception_ptr) {});
    asio::co_spawn(strand_, run_writer(self),
                   asio::bind_cancellation_slot(writer_cancel_.slot(), [self](std::exception_ptr) {
                     self->queue_->end_writer();
                     self->writer_done_ = true;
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
    queue_->end_writer();
    asio::post(strand_, [self = shared_from_this()] {
      // Once the Close is on its way there is nothing left to stop.
      if (self->writer_done_ || self->writer_closing_) return;
      self->writer_stopped_ = true;
      self->wake_.cancel();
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
      if (self->writer_done_ || self->writer_closing_) self->transport_->close_socket();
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
      if (!event && self->writer_closing_) event = std::optional<RelayMessage>{};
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
    auto& queue = *self->queue_;
    std::minstd_rand random(std::random_device{}());
    std::bernoulli_distribution coin;

    // The keepalive's first tick is due at once and is consumed here, so the
    // first ping goes out one full period after the join.
    auto next_tick = Clock::now() + self->keepalive_;
    for (;;) {
      if (self->writer_stopped_) co_return;
      const auto state = queue.state();
      const auto now = Clock::now();
      const bool tick_due = now >= next_tick;
      // Neither source has priority when both are ready, so a steady stream
      // of game traffic cannot starve the keepalive, nor the other way round.
      if (state.has_message && (!tick_due || coin(random))) {
        auto message = queue.take();
        if (!message) continue;  // stopped meanwhile
        const auto frame = encode_frame(*message);
        if (!co_await self->transport_->write_binary(frame)) break;
        continue;
      }
      if (tick_due) {
        // A tick missed while a write was stuck is not made up for: one ping
        // now, the next one a period later.
        next_tick += self->keepalive_;
        if (next_tick <= now) next_tick = now + self->keepalive_;
        if (!co_await self->transport_->ping()) break;
        continue;
      }
      if (state.finished) break;
      if (!queue.prepare_sleep()) continue;
      self->wake_.expires_at(next_tick);
      co_await self->wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (self->writer_stopped_) co_return;
    // Every sending end is gone, or a send failed: say goodbye; a failure here
    // changes nothing. From here on the writer counts as finished: dropping
    // the read half closes the connection at once instead of waiting for the
    // relay's Close reply, which Beast's close would otherwise read.
    queue.end_writer();
    self->writer_closing_ = true;
    co_await self->transport_->close();
  }

  LinkStrand strand_;
  std::unique_ptr<Transport> transport_;
  std::chrono::milliseconds keepalive_;
  asio::steady_timer wake_;
  asio::experimental::concurrent_channel<void(error_code, ReadEvent)> events_;
  std::shared_ptr<OutgoingQueue> queue_;
  asio::cancellation_signal writer_cancel_;
  bool writer_stopped_ = false;
  bool writer_closing_ = false;
  bool writer_done_ = false;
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
  // Not a ?: with a co_await in each branch: GCC 12 destroys its temporaries
  // twice.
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
      auto core = LinkCore::create(strand, std::move(transport), settings.keepalive);
      auto impl = std::make_unique<RelayLink::Impl>();
      impl->peer = welcome->peer;
      impl->core = core;
      // The link's own sending end exists before the writer starts, so the
      // writer never sees a queue without senders by mistake.
      impl->sender = QueueSender(core->queue());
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
