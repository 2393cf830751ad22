// The play session's event sources: the events its loop takes, one kind per
// source, and the task that watches each source. Every task sends into one
// channel on the session's strand, which holds nothing: a task whose event
// has not been taken yet waits, so no source runs ahead of the loop, and the
// loop takes the waiting events in the order they came, so no source can
// hold off another (a busy relay cannot starve Ctrl+C).
//
// The tasks run beside the loop (run_beside): once the loop has ended the
// session, every task is cancelled, and the run completes when the last of
// them has ended, so none still holds what it was given. A new source is one
// more alternative of SessionEvent (the loop's std::visit then asks for its
// handling) and one more task.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "common/result.hpp"
#include "play/game.hpp"
#include "relay_frame/relay_frame.hpp"

namespace corvessa {

// What the relay link's next_event answers: a message, nothing once the
// relay closed the connection, or the link's failure.
using RelayEvent = Result<std::optional<RelayMessage>>;

// The relay's next event (RelayLink::next_event). A cancelled call must
// complete, so that the session can end its reader.
using NextRelayEvent = std::function<boost::asio::awaitable<RelayEvent>()>;
// Handles one Datagram where it was read (handle_relay_message).
using InjectDatagram = std::function<Status(const RelayMessage&)>;
// Puts what counts as Ctrl+C into the session's signal set
// (add_stop_signals); the first failure is returned.
using AddStopSignals = std::function<boost::system::error_code(boost::asio::signal_set&)>;

// The events the loop takes, one kind per source. ReportDue comes first: the
// channel wants a variant it can default-construct.
struct ReportDue {};
struct GameClosed {};
struct CtrlC {};
struct AdapterFailure {
  std::string text;
};
using SessionEvent = std::variant<ReportDue, RelayEvent, GameClosed, CtrlC, AdapterFailure>;

// Where every source's task sends and the loop receives; make it on the
// session's strand. A send completes once the loop has taken the event.
using SessionEvents = boost::asio::experimental::channel<void(boost::system::error_code, SessionEvent)>;

// Where the bridge thread, a plain thread, leaves the adapter's failure text
// for watch_adapter (try_send, once). Make it on the session's strand with
// room for one.
using AdapterFailures = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

// The tasks. Each runs on the session's strand until its source is done or
// it is cancelled, and holds what it was given until it ends.

// Reads the relay with `next`. A Datagram is handed to `inject` at once;
// every other event, and an injection's failure, goes to the loop as a
// RelayEvent, and nothing more is read until the loop has taken it, so a
// relay that sends faster than the session handles is held back by TCP
// rather than by a queue here. Ends after the relay's last event (nothing or
// a failure).
boost::asio::awaitable<void> read_relay(SessionEvents& events, NextRelayEvent next, InjectDatagram inject);
// A ReportDue every `period`, the first one period from now. Reports that
// fell due while one was waiting to be taken count once.
boost::asio::awaitable<void> tick_reports(SessionEvents& events, std::chrono::steady_clock::duration period);
// CtrlC when a signal `add_stop_signals` put into the task's signal set
// arrives, or at once when it cannot listen: a session the player cannot stop
// with Ctrl+C should not run. The signals are deregistered when the task
// ends, not just left unanswered: should the teardown ever hang, a second
// Ctrl+C ends the process the ordinary way.
boost::asio::awaitable<void> watch_ctrl_c(SessionEvents& events, AddStopSignals add_stop_signals);
// GameClosed when `game` has exited; nothing without a game. Cancelling the
// task stops the watch (a wait on a process cannot always be cancelled);
// the game itself keeps running.
boost::asio::awaitable<void> watch_game(SessionEvents& events, std::shared_ptr<GameWatch> game);
// AdapterFailure with the text the bridge thread left in `failures`.
boost::asio::awaitable<void> watch_adapter(SessionEvents& events, std::shared_ptr<AdapterFailures> failures);

// Runs `loop` beside `sources` (the tasks joined with the awaitable operator
// &&) on the caller's executor until the loop returns; then cancels the
// sources and completes once every one of them has ended, with the loop's
// answer. Should the sources all end first, the loop is cancelled. (The
// awaitable operator || would do all this, but when both finish in the same
// turn it answers with whichever came first and drops the other's result:
// the loop's answer could be lost.)
template <class T>
boost::asio::awaitable<T> run_beside(boost::asio::awaitable<T> loop, boost::asio::awaitable<void> sources) {
  namespace asio = boost::asio;
  const auto executor = co_await asio::this_coro::executor;
  auto both = asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(loop), asio::deferred),
                                                      asio::co_spawn(executor, std::move(sources), asio::deferred));
  auto [order, loop_failed, answer, sources_failed] =
      co_await both.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)sources_failed;
  if (loop_failed) std::rethrow_exception(loop_failed);
  co_return std::move(answer);
}

}  // namespace corvessa
