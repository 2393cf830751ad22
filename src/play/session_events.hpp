// The play session's event loop: the sources that can end or interrupt it
// (the relay, the report timer, the game, Ctrl+C and the bridge thread's
// adapter failure), the tasks that watch them, a fair choice among those
// ready, and the end of every task before the teardown.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/error_code.hpp>

#include "common/result.hpp"
#include "play/game.hpp"
#include "relay_frame/relay_frame.hpp"

namespace corvessa {

// What the relay link's next_event answers: a message, nothing once the
// relay closed the connection, or the link's failure.
using RelayEvent = Result<std::optional<RelayMessage>>;

// The relay's next event (RelayLink::next_event). A cancelled call must lose
// no message and must complete, so that the session can end its reader.
using NextRelayEvent = std::function<boost::asio::awaitable<RelayEvent>()>;
// Handles one Datagram where it was read (handle_relay_message).
using InjectDatagram = std::function<Status(const RelayMessage&)>;
// Puts what counts as Ctrl+C into the session's signal set
// (add_stop_signals); the first failure is returned.
using AddStopSignals = std::function<boost::system::error_code(boost::asio::signal_set&)>;

// The events the loop takes, one kind per source.
struct ReportDue {};
struct GameClosed {};
struct CtrlC {};
struct AdapterFailure {
  std::string text;
};
using SessionEvent = std::variant<ReportDue, RelayEvent, GameClosed, CtrlC, AdapterFailure>;

enum class EventSource { Relay, Report, Game, CtrlC, Adapter };

// Which sources have an event waiting for the loop.
struct ReadySources {
  bool relay = false;
  bool report = false;
  bool game = false;
  bool ctrl_c = false;
  bool adapter = false;
  bool any() const { return relay || report || game || ctrl_c || adapter; }
};

// One of the ready sources, each as likely as the others, so that none can
// starve another (a busy relay cannot hold off Ctrl+C). `ready.any()` must
// hold. Pure but for `random`.
EventSource pick_ready(const ReadySources& ready, std::minstd_rand& random);

// The sources and their tasks. Copies share them. Everything but
// adapter_failed is called on `strand`, the session's own, where the tasks
// run too: nothing here needs a lock.
class SessionEvents {
 public:
  // `seed` drives the choice among ready sources.
  SessionEvents(const boost::asio::any_io_executor& strand, std::uint_fast32_t seed);

  // The tasks: each at most once, all before end(). Each runs until its
  // source is done or end() tells it to stop.

  // Reads the relay with `next`. A Datagram is handed to `inject` at once;
  // every other event, and an injection's failure, goes to the loop as a
  // RelayEvent, and nothing more is read until the loop has taken it, so a
  // relay that sends faster than the session handles is held back by TCP
  // rather than by a queue here. Ends after the relay's last event (nothing
  // or a failure).
  void read_relay(NextRelayEvent next, InjectDatagram inject);
  // A ReportDue every `period`, the first one period from now. A report not
  // yet taken when the next is due counts once.
  void tick_reports(std::chrono::steady_clock::duration period);
  // CtrlC when a signal `add_stop_signals` put into the set arrives, or at
  // once when it cannot listen: a session the player cannot stop with
  // Ctrl+C should not run.
  void watch_ctrl_c(AddStopSignals add_stop_signals);
  // GameClosed when `game` has exited. The events hold the game until end().
  void watch_game(std::shared_ptr<GameWatch> game);

  // From any thread (the bridge thread): the adapter failed with `text`.
  void adapter_failed(std::string text) const;

  // The next event, waiting until there is one; when several sources are
  // ready, one chosen by pick_ready, and the others stay for later calls.
  // One caller at a time.
  boost::asio::awaitable<SessionEvent> next() const;

  // Stops watching the game, the report timer and Ctrl+C (whose signals are
  // deregistered, not just cancelled: should the teardown ever hang, a
  // second Ctrl+C ends the process the ordinary way), tells every task to
  // end, and completes once all have, so that none holds anything it was
  // given (the link behind `next`, the adapter behind `inject`, the game).
  boost::asio::awaitable<void> end() const;

  // What the copies and the tasks share (session_events.cpp).
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvessa
