#include "play/session_events.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvessa {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Whether the running task has been told to end. Every task asks before
// each wait it starts, not only after one: a cancellation that arrives
// while the task is between two waits (its last wait has completed, its
// resumption is queued on the strand) reaches no operation, and Asio only
// notes it in the task's state. A wait started after that is never
// cancelled, and the session's end would wait for the task for ever. The
// loop's end and every task run on the one strand, so nothing can come
// between this check and the wait that follows it. (A statement of its
// own: GCC 12 workaround, a co_await inside a condition.)
asio::awaitable<bool> cancelled() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Hands `event` to the loop; false when the task was cancelled first.
// Callers build the event in a local, not in the co_await expression
// (GCC 12 workaround).
asio::awaitable<bool> hand_over(SessionEvents& events, SessionEvent event) {
  const bool ending = co_await cancelled();
  if (ending) co_return false;
  auto [ec] = co_await events.async_send(error_code{}, std::move(event), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

}  // namespace

asio::awaitable<void> read_relay(SessionEvents& events, NextRelayEvent next, InjectDatagram inject) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    // A relay Error, a PeerJoined: events that end no reading, but may end
    // the session, whose cancellation then comes while this task is between
    // the hand-over and the next read.
    const bool told = co_await cancelled();
    if (told) co_return;
    auto event = co_await next();
    const bool ending = co_await cancelled();
    if (ending) co_return;
    // A Datagram, nearly all of the traffic, is injected right here on the
    // session's strand; handing each one to the loop cost two more wake-ups
    // of the strand per datagram. The strand runs its handlers in turn, so
    // the other sources still get their turn between two datagrams.
    if (event && event->has_value() && std::holds_alternative<Datagram>(**event)) {
      auto handled = inject(**event);
      if (handled) continue;
      event = handled.failure();
    }
    const bool last = !event || !event->has_value();
    SessionEvent relay_event = std::move(event);
    const bool taken = co_await hand_over(events, std::move(relay_event));
    if (!taken || last) co_return;
  }
}

asio::awaitable<void> tick_reports(SessionEvents& events, Clock::duration period) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto strand = co_await asio::this_coro::executor;
  asio::steady_timer timer(strand);
  // The first report comes one period into the loop, not at once.
  auto next = Clock::now() + period;
  for (;;) {
    const bool ending = co_await cancelled();
    if (ending) co_return;
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    SessionEvent due = ReportDue{};
    const bool taken = co_await hand_over(events, std::move(due));
    if (!taken) co_return;
    next += period;
    // Periods that passed while the report waited to be taken are not made
    // up for with reports in a row.
    const auto now = Clock::now();
    if (next <= now) next += ((now - next) / period + 1) * period;
  }
}

asio::awaitable<void> watch_ctrl_c(SessionEvents& events, AddStopSignals add_stop_signals) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto strand = co_await asio::this_coro::executor;
  asio::signal_set signals(strand);
  const error_code listening = add_stop_signals(signals);
  const bool ended = co_await cancelled();
  if (ended) co_return;
  if (!listening) {
    auto [ec, signal] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)signal;
    const bool ending = co_await cancelled();
    if (ending && ec == asio::error::operation_aborted) co_return;
  }
  SessionEvent interrupted = CtrlC{};
  (void)co_await hand_over(events, std::move(interrupted));
  // Leaving destroys the set, which takes its signals back from the system.
}

asio::awaitable<void> watch_game(SessionEvents& events, std::shared_ptr<GameWatch> game) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (!game) co_return;
  // The watch runs shielded from this task's cancellation, which instead
  // stops it: on Windows the wait on the game's process takes no
  // cancellation, and stop_watching is how every watch ends early.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  const auto strand = co_await asio::this_coro::executor;
  state.slot().assign([game](asio::cancellation_type) { game->stop_watching(); });
  const bool exited =
      co_await asio::co_spawn(strand, game->exited(), asio::bind_cancellation_slot(asio::cancellation_slot(),
                                                                                    asio::use_awaitable));
  state.slot().clear();
  if (!exited) co_return;
  SessionEvent closed = GameClosed{};
  (void)co_await hand_over(events, std::move(closed));
}

asio::awaitable<void> watch_adapter(SessionEvents& events, std::shared_ptr<AdapterFailures> failures) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const bool ending = co_await cancelled();
  if (ending) co_return;
  auto [ec, text] = co_await failures->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  SessionEvent failure = AdapterFailure{std::move(text)};
  (void)co_await hand_over(events, std::move(failure));
}

}  // namespace corvessa
