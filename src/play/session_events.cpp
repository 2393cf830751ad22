#include "play/session_events.hpp"

#include <array>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvessa {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Something a coroutine of the session can sleep on until another one, on
// the same strand, wakes it. The sleeper checks its condition first, so a
// wake-up while nobody sleeps is never needed.
class WakeUp {
 public:
  explicit WakeUp(const asio::any_io_executor& executor) : timer_(executor) {}
  asio::awaitable<void> sleep() {
    timer_.expires_at(Clock::time_point::max());
    const auto woken = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)woken;
  }
  void wake() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// Whether the running task has been told to end. (A plain statement each:
// GCC 12 miscompiles co_await nested inside conditions and arguments.)
asio::awaitable<bool> cancelled() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

EventSource pick_ready(const ReadySources& ready, std::minstd_rand& random) {
  std::array<EventSource, 5> candidates{};
  std::size_t n = 0;
  if (ready.relay) candidates[n++] = EventSource::Relay;
  if (ready.report) candidates[n++] = EventSource::Report;
  if (ready.game) candidates[n++] = EventSource::Game;
  if (ready.ctrl_c) candidates[n++] = EventSource::CtrlC;
  if (ready.adapter) candidates[n++] = EventSource::Adapter;
  return candidates[std::uniform_int_distribution<std::size_t>(0, n - 1)(random)];
}

struct SessionEvents::State {
  State(const asio::any_io_executor& strand, std::uint_fast32_t seed)
      : strand(strand),
        loop(strand),
        relay_taken(strand),
        tasks_done(strand),
        report_timer(strand),
        signals(strand),
        random(seed) {}

  ReadySources ready() const {
    return {relay.has_value(), report_due, game_closed, interrupted, adapter_failure.has_value()};
  }

  asio::any_io_executor strand;

  std::optional<RelayEvent> relay;  // the reader's latest, until the loop takes it
  bool report_due = false;
  bool game_closed = false;
  bool interrupted = false;
  std::optional<std::string> adapter_failure;  // the bridge thread's read failure

  WakeUp loop;         // the loop sleeps here
  WakeUp relay_taken;  // the reader sleeps here until its event was taken
  WakeUp tasks_done;   // end() sleeps here until the tasks ended

  asio::steady_timer report_timer;
  asio::signal_set signals;
  std::shared_ptr<GameWatch> game;
  std::vector<std::unique_ptr<asio::cancellation_signal>> cancels;
  int running = 0;
  std::minstd_rand random;
};

namespace {

using State = SessionEvents::State;

asio::awaitable<void> read_relay_task(std::shared_ptr<State> s, NextRelayEvent next, InjectDatagram inject) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    auto event = co_await next();
    const bool ending = co_await cancelled();
    if (ending) co_return;
    // A Datagram, nearly all of the traffic, is injected right here on the
    // session's strand; handing each one to the loop and waiting to hear it
    // was taken cost two more wake-ups of the strand per datagram. The
    // strand runs its handlers in turn, so the loop's other sources still
    // get their turn between two datagrams.
    if (event && event->has_value() && std::holds_alternative<Datagram>(**event)) {
      auto handled = inject(**event);
      if (handled) continue;
      event = handled.failure();
    }
    const bool last = !event || !event->has_value();
    s->relay.emplace(std::move(event));
    s->loop.wake();
    if (last) co_return;
    while (s->relay) {
      co_await s->relay_taken.sleep();
      const bool ending = co_await cancelled();
      if (ending) co_return;
    }
  }
}

asio::awaitable<void> tick_reports_task(std::shared_ptr<State> s, Clock::duration period) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // The first report comes one period into the loop, not at once.
  auto next = Clock::now() + period;
  for (;;) {
    s->report_timer.expires_at(next);
    auto [ec] = co_await s->report_timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    s->report_due = true;
    s->loop.wake();
    next += period;
  }
}

asio::awaitable<void> watch_ctrl_c_task(std::shared_ptr<State> s, AddStopSignals add_stop_signals) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const boost::system::error_code listening = add_stop_signals(s->signals);
  if (!listening) {
    auto [ec, signal] = co_await s->signals.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)signal;
    const bool ending = co_await cancelled();
    if (ending && ec == asio::error::operation_aborted) co_return;
  }
  s->interrupted = true;
  s->loop.wake();
}

asio::awaitable<void> watch_game_task(std::shared_ptr<State> s, std::shared_ptr<GameWatch> game) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const bool exited = co_await game->exited();
  if (exited) {
    s->game_closed = true;
    s->loop.wake();
  }
}

void spawn_task(const std::shared_ptr<State>& s, asio::awaitable<void> task) {
  auto& cancel = *s->cancels.emplace_back(std::make_unique<asio::cancellation_signal>());
  ++s->running;
  asio::co_spawn(s->strand, std::move(task), asio::bind_cancellation_slot(cancel.slot(), [s](std::exception_ptr) {
                   --s->running;
                   s->tasks_done.wake();
                 }));
}

}  // namespace

SessionEvents::SessionEvents(const asio::any_io_executor& strand, std::uint_fast32_t seed)
    : state_(std::make_shared<State>(strand, seed)) {}

void SessionEvents::read_relay(NextRelayEvent next, InjectDatagram inject) {
  spawn_task(state_, read_relay_task(state_, std::move(next), std::move(inject)));
}

void SessionEvents::tick_reports(Clock::duration period) { spawn_task(state_, tick_reports_task(state_, period)); }

void SessionEvents::watch_ctrl_c(AddStopSignals add_stop_signals) {
  spawn_task(state_, watch_ctrl_c_task(state_, std::move(add_stop_signals)));
}

void SessionEvents::watch_game(std::shared_ptr<GameWatch> game) {
  state_->game = game;
  spawn_task(state_, watch_game_task(state_, std::move(game)));
}

void SessionEvents::adapter_failed(std::string text) const {
  asio::post(state_->strand, [s = state_, text = std::move(text)]() mutable {
    s->adapter_failure = std::move(text);
    s->loop.wake();
  });
}

asio::awaitable<SessionEvent> SessionEvents::next() const {
  State& s = *state_;
  while (!s.ready().any()) {
    co_await s.loop.sleep();
  }
  SessionEvent event;
  switch (pick_ready(s.ready(), s.random)) {
    case EventSource::Relay:
      event.emplace<RelayEvent>(std::move(*s.relay));
      s.relay.reset();
      s.relay_taken.wake();
      break;
    case EventSource::Report:
      s.report_due = false;
      event.emplace<ReportDue>();
      break;
    case EventSource::Game:
      s.game_closed = false;
      event.emplace<GameClosed>();
      break;
    case EventSource::CtrlC:
      s.interrupted = false;
      event.emplace<CtrlC>();
      break;
    case EventSource::Adapter:
      event.emplace<AdapterFailure>(std::move(*s.adapter_failure));
      s.adapter_failure.reset();
      break;
  }
  co_return event;
}

// Cancelled waits complete on the strand like any other, so the tasks end
// in their own time; this waits for the last of them.
asio::awaitable<void> SessionEvents::end() const {
  State& s = *state_;
  if (s.game) s.game->stop_watching();
  s.report_timer.cancel();
  boost::system::error_code ignored;
  s.signals.clear(ignored);
  s.signals.cancel(ignored);
  s.relay_taken.wake();
  for (auto& cancel : s.cancels) cancel->emit(asio::cancellation_type::terminal);
  while (s.running > 0) {
    co_await s.tasks_done.sleep();
  }
  s.game.reset();
}

}  // namespace corvessa
