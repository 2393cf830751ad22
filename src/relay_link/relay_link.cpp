// The link's logic: joining within its deadline, the reader that feeds
// next_event, and the writer task, which also keeps the relay's silence.
// Everything that touches the connection runs on one strand, so the reader
// and the writer never race inside the WebSocket stream, nor over what they
// share, even on a multi-threaded runtime. Beast itself stays behind
// Transport.
#include "relay_link/relay_link.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/display_text.hpp"
#include "common/overloaded.hpp"
#include "common/spawn.hpp"
#include "common/text.hpp"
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
// goodbye once every sending end is gone, ping when the keepalive is due,
// give up on a relay that has said nothing for the silence deadline, or
// leave because the owner ended the outbox under it. A new reason to wake
// the writer is one more alternative here, one more place in next_turn
// that finds it, and one more take_turn.
struct KeepaliveDue {};
struct SilenceDue {};
struct OutboxEnded {};
using WriterTurn = std::variant<RelayMessage, SendersGone, KeepaliveDue, SilenceDue, OutboxEnded>;

WriterTurn as_turn(Outgoing item) {
  return std::visit([](auto& taken) -> WriterTurn { return std::move(taken); }, item);
}

// The connection and the state the reader and the writer share. Everything
// but `outbox_`, `events_` and `round_trip_` (all thread-safe) is touched on
// `strand_` only, so what the reader learns (the time of a message, of a
// pong) is a plain member the writer reads, with no lock and no message
// between them.
class LinkCore : public std::enable_shared_from_this<LinkCore> {
 public:
  LinkCore(LinkStrand strand, std::unique_ptr<Transport> transport, const LinkSettings& settings)
      : strand_(strand),
        transport_(std::move(transport)),
        keepalive_(settings.keepalive),
        silence_(settings.silence_deadline),
        timer_(strand),
        events_(strand, 0),
        outbox_(std::make_shared<Outbox>(strand)) {}

  // Last resort, should the runtime drop the writer without running it to
  // its end: producers must never wait on a queue nobody empties.
  ~LinkCore() { outbox_->end(); }

  const std::shared_ptr<Outbox>& outbox() const { return outbox_; }

  // On the strand, right after the Welcome.
  void start() {
    auto self = shared_from_this();
    heard_at_ = Clock::now();
    // Called from inside the reader's reads, so on the strand. The transport
    // lives as long as this core, and its reads only while a task holds it.
    transport_->on_control_frame([this](ControlFrame kind) { heard_control_frame(kind); });
    asio::co_spawn(strand_, run_reader(self), [](std::exception_ptr) {});
    asio::co_spawn(strand_, run_writer(self),
                   asio::bind_cancellation_slot(writer_cancel_.slot(), [self](std::exception_ptr) {
                     self->outbox_->end();
                     self->writer_ = self->writer_ == WriterState::Closing ? WriterState::Closed : WriterState::Stopped;
                     // A send's guard holds no one up any longer.
                     self->timer_.cancel();
                     if (self->read_half_dropped_) self->transport_->close_socket();
                   }));
  }

  // Any thread.
  std::optional<Clock::duration> round_trip() const {
    const auto ticks = round_trip_.load();
    if (ticks < 0) return std::nullopt;
    return Clock::duration(ticks);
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
      if (is_last(event) && self->silent_) {
        // The writer closed the connection under this read.
        event = fail("relay stopped answering");
      } else if (!event && said_goodbye) {
        event = std::optional<RelayMessage>{};
      }
      const bool last = is_last(event);
      if (last) self->reader_done_ = true;
      // Hands over one message at a time: the next read starts once this one
      // is taken, so a slow owner slows the relay rather than filling memory.
      // Meanwhile nothing is read, so the relay's silence is not counted.
      self->holding_ = true;
      auto [ec] = co_await self->events_.async_send(error_code{}, to_read_event(std::move(event)),
                                                    asio::as_tuple(asio::use_awaitable));
      self->holding_ = false;
      self->heard_at_ = Clock::now();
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

  // The writer's wait: a relay silent for too long goes first, then a
  // keepalive that is due (there is one per period, so it cannot starve the
  // messages), then whatever is queued, and with nothing queued the first of
  // "a message arrives" and "a deadline falls due".
  asio::awaitable<WriterTurn> next_turn() {
    for (;;) {
      const auto now = Clock::now();
      if (now >= silence_ends(now)) co_return SilenceDue{};
      if (now >= next_ping_) {
        // A tick missed while a write was stuck is not made up for: one ping
        // now, the next one a period later.
        next_ping_ += keepalive_;
        if (next_ping_ <= now) next_ping_ = now + keepalive_;
        co_return KeepaliveDue{};
      }
      if (auto item = outbox_->try_take()) co_return as_turn(std::move(*item));
      // The writer's one timer runs to its next deadline. Whatever the relay
      // says meanwhile moves the silence's; the writer finds out when it
      // wakes, so a message read costs no timer of its own.
      disarm_send_guard();
      timer_.expires_at(std::min(next_ping_, silence_ends(now)));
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
    arm_send_guard();
    const Status written = co_await transport_->write_binary(frame);
    co_return after_send(static_cast<bool>(written));
  }
  asio::awaitable<WriterState> take_turn(KeepaliveDue) {
    // A pong answers the oldest ping not yet answered: relays answer in
    // order, and may answer several pings with one pong.
    if (!ping_out_) ping_out_ = Clock::now();
    arm_send_guard();
    const bool pinged = co_await transport_->ping();
    co_return after_send(pinged);
  }
  asio::awaitable<WriterState> take_turn(SilenceDue) {
    fall_silent();
    co_return WriterState::Stopping;
  }
  asio::awaitable<WriterState> take_turn(SendersGone) { co_return WriterState::Closing; }
  asio::awaitable<WriterState> take_turn(OutboxEnded) { co_return WriterState::Stopping; }

  // A send the relay stopped taking cannot finish once the socket's buffers
  // are full (within seconds when the network path has died), and the
  // writer's wait never comes round again. So while the writer sends, its
  // timer stands guard over the same silence deadline, and at the deadline
  // closes the connection under the send. The guard is armed once for a run
  // of sends and taken down when the writer next waits: a busy writer pays
  // for it once a burst, not once a message.
  void arm_send_guard() {
    if (guarding_) return;
    guarding_ = true;
    watch_sends(++guard_);
  }
  void disarm_send_guard() {
    // The wait that follows sets the timer anew, which cancels the guard's.
    guarding_ = false;
  }
  void watch_sends(std::uint64_t guard) {
    timer_.expires_at(silence_ends(Clock::now()));
    timer_.async_wait([weak = weak_from_this(), guard](error_code ec) {
      auto self = weak.lock();
      // Cancelled, or a guard the writer has since taken down.
      if (ec || !self || !self->guarding_ || self->guard_ != guard) return;
      if (Clock::now() < self->silence_ends(Clock::now())) {
        self->watch_sends(guard);
        return;
      }
      self->fall_silent();
    });
  }
  // A send that ended because the connection was closed for silence stops
  // the writer without a Close: the relay would not read it.
  WriterState after_send(bool sent) const {
    if (silent_) return WriterState::Stopping;
    return sent ? WriterState::Running : WriterState::Closing;
  }

  // When the relay's silence ends the link, if nothing is heard before.
  // Never while the reader has stopped (the relay's last word is in), and
  // not while the owner has yet to take the reader's last event: nothing is
  // read then, so nothing can be heard, and the relay is not to blame.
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
    outbox_->end();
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
  Clock::time_point next_ping_{};
  // The writer's one timer: its wait's next deadline, or a send's guard.
  asio::steady_timer timer_;
  bool guarding_ = false;
  // Tells a guard's late completion from the current guard's.
  std::uint64_t guard_ = 0;
  asio::experimental::concurrent_channel<void(error_code, ReadEvent)> events_;
  std::shared_ptr<Outbox> outbox_;
  asio::cancellation_signal writer_cancel_;
  WriterState writer_ = WriterState::Running;
  bool read_half_dropped_ = false;
  bool reader_done_ = false;
  // The reader waits for the owner to take an event.
  bool holding_ = false;
  bool silent_ = false;
  // When the relay was last heard from: a message read, a control frame.
  Clock::time_point heard_at_{};
  // When the oldest ping not yet answered went out.
  std::optional<Clock::time_point> ping_out_;
  // The latest round trip in clock ticks; negative until the first pong.
  std::atomic<Clock::rep> round_trip_{-1};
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

std::optional<std::chrono::steady_clock::duration> RelayLink::round_trip() const {
  if (!impl_) return std::nullopt;
  return impl_->core->round_trip();
}

namespace {

// A reply longer than this in its text form is shown by its sizes.
constexpr std::size_t MAX_REPLY_TEXT = 256;

// The bytes of a message's strings and payload.
std::size_t variable_bytes(const RelayMessage& message) {
  return std::visit(Overloaded{
                        [](const Hello& m) { return m.room.size() + m.player.size(); },
                        [](const PeerJoined& m) { return m.player.size(); },
                        [](const Datagram& m) { return m.payload.size(); },
                        [](const Error& m) { return m.message.size(); },
                        [](const auto&) { return std::size_t{0}; },
                    },
                    message);
}

std::string bytes_text(std::size_t size) { return std::to_string(size) + " bytes"; }

// The reply for "unexpected reply from relay: {}": its text form when that
// is short, else the same form with each string and payload given by its
// size, so that no relay can fill the player's console and log with one
// line.
std::string reply_text(const std::optional<RelayMessage>& reply) {
  if (!reply || variable_bytes(*reply) <= MAX_REPLY_TEXT) {
    std::string text = to_string(reply);
    if (text.size() <= MAX_REPLY_TEXT) return text;
  }
  const std::string sized = std::visit(
      Overloaded{
          [](const Hello& m) {
            return "Hello { version: " + std::to_string(m.version) + ", room: " + bytes_text(m.room.size()) +
                   ", player: " + bytes_text(m.player.size()) + " }";
          },
          [](const PeerJoined& m) {
            return "PeerJoined { peer: " + std::to_string(m.peer) + ", player: " + bytes_text(m.player.size()) + " }";
          },
          [](const Datagram& m) {
            return "Datagram { peer: " + std::to_string(m.peer) + ", src_port: " + std::to_string(m.src_port) +
                   ", dst_port: " + std::to_string(m.dst_port) + ", payload: " + bytes_text(m.payload.size()) + " }";
          },
          [](const Error& m) { return "Error { message: " + bytes_text(m.message.size()) + " }"; },
          [](const auto& m) { return to_string(RelayMessage(m)); },
      },
      *reply);
  return "Some(" + sized + ")";
}

// The whole join, on the link's strand. A cancelled join ends at its next
// step: every wait throws once the join has been cancelled, even after a
// step that took no notice of the cancellation (a name lookup).
asio::awaitable<Result<RelayLink>> join(LinkStrand strand, RelayUrl url, std::string room, std::string player,
                                        LinkSettings settings) {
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
      auto core = std::make_shared<LinkCore>(strand, std::move(transport), settings);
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
  co_return fail("unexpected reply from relay: " + reply_text(*reply));
}

// What the join answered, or what it threw.
struct JoinAnswer {
  std::exception_ptr thrown;
  std::optional<Result<RelayLink>> link;
};
using JoinAnswers = asio::experimental::channel<void(error_code, JoinAnswer)>;

// The join against its deadline, on the link's strand. The join runs as a
// task of its own and answers through a channel, so the deadline holds even
// while the join waits in a step that cannot be cut short (a name lookup
// runs to its end on a thread of its own). At the deadline the join is
// cancelled, and what it answers later, a link included, is dropped.
asio::awaitable<Result<RelayLink>> join_within(LinkStrand strand, std::chrono::milliseconds deadline,
                                               asio::awaitable<Result<RelayLink>> joining) {
  auto answers = std::make_shared<JoinAnswers>(strand, 1);
  // Lives as long as the join it can cancel.
  auto cancel = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(strand, as_optional(std::move(joining)),
                 asio::bind_cancellation_slot(cancel->slot(), [answers, cancel](std::exception_ptr thrown,
                                                                                std::optional<Result<RelayLink>> link) {
                   (void)answers->try_send(error_code{}, JoinAnswer{thrown, std::move(link)});
                 }));
  asio::steady_timer timer(strand, deadline);
  auto [order, receive_error, answer, timer_error] =
      co_await asio::experimental::make_parallel_group(answers->async_receive(asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  if (order[0] == 0 && !receive_error) {
    if (answer.thrown) std::rethrow_exception(answer.thrown);
    co_return std::move(*answer.link);
  }
  cancel->emit(asio::cancellation_type::terminal);
  co_return fail("relay did not answer within " + seconds_text(deadline) + " s");
}

}  // namespace

asio::awaitable<Result<RelayLink>> connect(std::string url, std::string room, std::string player,
                                           LinkSettings settings) {
  // A bad URL fails here, before anything touches the network.
  auto parsed = parse_relay_url(url);
  if (!parsed) co_return parsed.failure();
  for (auto* time : {&settings.keepalive, &settings.join_deadline, &settings.silence_deadline}) {
    if (*time <= std::chrono::milliseconds::zero()) *time = std::chrono::milliseconds(1);
  }
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  const auto deadline = settings.join_deadline;
  co_return co_await spawn_and_wait(
      strand, join_within(strand, deadline,
                          join(strand, std::move(*parsed), std::move(room), std::move(player), std::move(settings))));
}

}  // namespace corvessa
