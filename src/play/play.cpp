// The play command and the play session: a straight start-up that logs before
// each step and returns the first failure, an event loop over the relay, the
// report timer, the game and Ctrl+C, and a teardown in a fixed order.
#include "play/play.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapter/adapter.hpp"
#include "common/options.hpp"
#include "common/text.hpp"
#include "log/command_log.hpp"
#include "netcheck/netcheck.hpp"
#include "play/bridge.hpp"
#include "play/game.hpp"
#include "play/runtime_workers.hpp"
#include "play/stop_signals.hpp"
#include "relay_link/relay_link.hpp"
#include "system/system.hpp"

namespace corvessa {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using RelayEvent = Result<std::optional<RelayMessage>>;

constexpr auto REPORT_PERIOD = std::chrono::seconds(15);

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

// The sources of the event loop and the tasks that feed them: the four of
// every session, and the adapter failing under the bridge thread. Touched on
// the session's strand only.
struct Sources {
  explicit Sources(const asio::any_io_executor& executor)
      : loop(executor), relay_taken(executor), tasks_done(executor), report_timer(executor), signals(executor) {}

  std::optional<RelayEvent> relay;  // the reader's latest, until the loop takes it
  bool report_due = false;
  bool game_closed = false;
  bool interrupted = false;
  std::optional<std::string> adapter_failure;  // the bridge thread's read failure
  bool any() const { return relay || report_due || game_closed || interrupted || adapter_failure; }

  WakeUp loop;         // the event loop sleeps here
  WakeUp relay_taken;  // the reader sleeps here until its message was taken
  WakeUp tasks_done;   // the teardown sleeps here until the tasks ended

  asio::steady_timer report_timer;
  asio::signal_set signals;
  std::vector<std::unique_ptr<asio::cancellation_signal>> cancels;
  int running = 0;
};

// Whether the running task has been told to end. (A plain statement each:
// GCC 12 miscompiles co_await nested inside conditions and arguments.)
asio::awaitable<bool> cancelled() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// What handling a relay message needs; the session's, shared with the reader.
struct RelayHandling {
  std::uint16_t peer = 0;
  std::shared_ptr<PacketDevice> adapter;
  std::shared_ptr<TrafficCounters> counters;
  Log log;
  bool trace = false;
};

// Relay messages, one at a time: the next is not read before this one was
// handled, so a relay that sends faster than we inject is held back by TCP
// rather than by a queue growing here.
//
// A Datagram, nearly all of the traffic, is injected right here on the
// session's strand; handing each one to the loop and waiting to hear it was
// taken cost two more wake-ups of the strand per datagram. The strand runs
// its handlers in turn, so the loop's other sources still get their turn
// between two datagrams. Everything else (joins, leaves, errors, the end)
// goes through the loop, which also ends the session when an injection
// fails.
asio::awaitable<void> read_relay(std::shared_ptr<RelayLink> link, std::shared_ptr<Sources> sources,
                                 RelayHandling handling) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    auto event = co_await link->next_event();
    const bool ending = co_await cancelled();
    if (ending) co_return;
    if (event && event->has_value() && std::holds_alternative<Datagram>(**event)) {
      auto handled = handle_relay_message(handling.peer, **event, *handling.adapter, *handling.counters,
                                          handling.log, handling.trace);
      if (handled) continue;
      event = handled.failure();
    }
    const bool last = !event || !event->has_value();
    sources->relay.emplace(std::move(event));
    sources->loop.wake();
    if (last) co_return;
    while (sources->relay) {
      co_await sources->relay_taken.sleep();
      const bool ending = co_await cancelled();
      if (ending) co_return;
    }
  }
}

asio::awaitable<void> tick_reports(std::shared_ptr<Sources> sources) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // The first report comes one period into the loop, not at once.
  auto next = Clock::now() + REPORT_PERIOD;
  for (;;) {
    sources->report_timer.expires_at(next);
    auto [ec] = co_await sources->report_timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    sources->report_due = true;
    sources->loop.wake();
    next += REPORT_PERIOD;
  }
}

asio::awaitable<void> watch_ctrl_c(std::shared_ptr<Sources> sources) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const boost::system::error_code listening = add_stop_signals(sources->signals);
  if (!listening) {
    auto [ec, signal] = co_await sources->signals.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)signal;
    const bool ending = co_await cancelled();
    if (ending && ec == asio::error::operation_aborted) co_return;
  }
  // Also when we could not listen at all: a session the player cannot stop
  // with Ctrl+C should not run.
  sources->interrupted = true;
  sources->loop.wake();
}

asio::awaitable<void> watch_game(std::shared_ptr<RunningGame> game, std::shared_ptr<Sources> sources) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const bool exited = co_await game->exited();
  if (exited) {
    sources->game_closed = true;
    sources->loop.wake();
  }
}

void spawn_task(const asio::any_io_executor& executor, const std::shared_ptr<Sources>& sources,
                asio::awaitable<void> task) {
  auto& cancel = *sources->cancels.emplace_back(std::make_unique<asio::cancellation_signal>());
  ++sources->running;
  asio::co_spawn(executor, std::move(task), asio::bind_cancellation_slot(cancel.slot(), [sources](std::exception_ptr) {
                   --sources->running;
                   sources->tasks_done.wake();
                 }));
}

// Ends every task and waits until they have let go of the link and the
// game: cancelled waits complete on the strand like any other.
asio::awaitable<void> end_tasks(std::shared_ptr<Sources> sources, RunningGame* game) {
  if (game != nullptr) game->stop_watching();
  sources->report_timer.cancel();
  // Deregistered, not just cancelled: should the teardown ever hang, a
  // second Ctrl+C ends the process the ordinary way.
  boost::system::error_code ignored;
  sources->signals.clear(ignored);
  sources->signals.cancel(ignored);
  sources->relay_taken.wake();
  for (auto& cancel : sources->cancels) cancel->emit(asio::cancellation_type::terminal);
  while (sources->running > 0) {
    co_await sources->tasks_done.sleep();
  }
}

enum class Source { Relay, Report, Game, CtrlC, Adapter };

// When several sources are ready, any of them may go first, so none can
// starve the others (a busy relay cannot hold off Ctrl+C).
Source pick_ready(const Sources& sources, std::minstd_rand& random) {
  std::array<Source, 5> ready{};
  std::size_t n = 0;
  if (sources.relay) ready[n++] = Source::Relay;
  if (sources.report_due) ready[n++] = Source::Report;
  if (sources.game_closed) ready[n++] = Source::Game;
  if (sources.interrupted) ready[n++] = Source::CtrlC;
  if (sources.adapter_failure) ready[n++] = Source::Adapter;
  return ready[std::uniform_int_distribution<std::size_t>(0, n - 1)(random)];
}

// The bridge thread, joined on every way out. The orderly teardown joins it
// itself; the destructor covers an unforeseen unwind, so a joinable thread
// never reaches std::thread's destructor.
class BridgeHandle {
 public:
  BridgeHandle(std::shared_ptr<Adapter> adapter, std::thread thread)
      : adapter_(std::move(adapter)), thread_(std::move(thread)) {}
  BridgeHandle(const BridgeHandle&) = delete;
  BridgeHandle& operator=(const BridgeHandle&) = delete;
  ~BridgeHandle() {
    if (!thread_.joinable()) return;
    if (adapter_->raise_stop()) {
      thread_.join();
    } else {
      abandon();
    }
  }
  void join() {
    thread_.join();
    adapter_.reset();
  }
  // When the stop cannot be raised the thread cannot be woken, and joining
  // would hang the player's console forever. It holds its own shares of
  // everything it uses, and the process ends right after the session.
  void abandon() {
    thread_.detach();
    adapter_.reset();
  }

 private:
  std::shared_ptr<Adapter> adapter_;
  std::thread thread_;
};

// co_spawn wants a result it can default-construct, which Result is not.
asio::awaitable<std::optional<Result<RelayLink>>> join_room(PlayConfig config) {
  auto joined = co_await connect(config.relay, config.room, config.name, config.link);
  co_return std::optional<Result<RelayLink>>(std::move(joined));
}

asio::awaitable<Status> play_session(PlayConfig config, Log log, asio::any_io_executor runtime) {
  const auto strand = co_await asio::this_coro::executor;

  log.line("connecting to relay " + config.relay);
  // The link gets its own strand on the runtime, apart from ours, so its
  // writer keeps sending while this session is busy injecting or blocked.
  auto joined = co_await asio::co_spawn(runtime, join_room(config), asio::use_awaitable);
  if (!*joined) co_return joined->failure();
  auto link = std::make_shared<RelayLink>(std::move(**joined));
  const std::uint16_t peer = link->peer();
  const auto address = peer_address(peer);
  if (!address) co_return fail("relay assigned a peer id outside the subnet");
  log.line("joined room '" + config.room + "' as peer " + std::to_string(peer) + ", virtual address " +
           format_ipv4(*address));

  auto adapter = create_adapter(config.wintun, *address, SUBNET_MASK, log);
  if (!adapter) co_return adapter.failure();
  std::shared_ptr<Adapter> device = std::move(*adapter);
  auto counters = std::make_shared<TrafficCounters>();

  if (const auto route = add_host_route(*device, check_address())) {
    log.line("answering the game's connectivity check locally");
  } else {
    log.line("could not take over the game's connectivity check (" + route.error() + "); its warnings will appear");
  }

  auto sources = std::make_shared<Sources>(strand);
  SendToRelay send = [sender = link->take_sender()](RelayMessage message) mutable {
    return sender.send_blocking(std::move(message));
  };
  // From the bridge thread, before it lets go of its sending end: this
  // reaches the strand before the link can wind down for lack of senders,
  // so the player reads the adapter's reason, not the relay's.
  AdapterFailed adapter_failed = [strand, sources](std::string text) {
    asio::post(strand, [sources, text = std::move(text)]() mutable {
      sources->adapter_failure = std::move(text);
      sources->loop.wake();
    });
  };
  auto started =
      start_bridge_thread(device, log, counters, std::move(send), std::move(adapter_failed), peer, config.trace);
  if (!started) {
    link->stop_writer();
    co_return started.failure();
  }
  BridgeHandle bridge(device, std::move(*started));

  Status outcome;
  bool ended = false;
  std::shared_ptr<RunningGame> game;
  if (!config.game) {
    log.line("bridging; open the game's LAN screen. Ctrl+C to stop");
  } else if (auto running = RunningGame::start(strand, *config.game)) {
    log.line("started Tessaryn; open its LAN screen. The launcher stops when the game closes");
    game = std::make_shared<RunningGame>(std::move(*running));
    spawn_task(strand, sources, watch_game(game, sources));
  } else {
    // Torn down like any other ending rather than left running: the adapter
    // would otherwise stay up, still bridging, while quick mode waits for
    // Enter, and the bridge thread could not be joined.
    outcome = fail("cannot start " + path_to_utf8(*config.game) + ": " + running.error());
    ended = true;
  }

  if (!ended) {
    spawn_task(strand, sources, tick_reports(sources));
    spawn_task(strand, sources, watch_ctrl_c(sources));
    spawn_task(strand, sources,
               read_relay(link, sources, RelayHandling{peer, device, counters, log, config.trace}));
  }

  std::minstd_rand random(std::random_device{}());
  while (!ended) {
    while (!sources->any()) {
      co_await sources->loop.sleep();
    }
    switch (pick_ready(*sources, random)) {
      case Source::Relay: {
        RelayEvent event = std::move(*sources->relay);
        sources->relay.reset();
        sources->relay_taken.wake();
        if (!event) {
          outcome = event.failure();
          ended = true;
        } else if (!event->has_value()) {
          outcome = fail("relay closed the connection");
          ended = true;
        } else if (auto handled = handle_relay_message(peer, **event, *device, *counters, log, config.trace);
                   !handled) {
          outcome = handled;
          ended = true;
        }
        break;
      }
      case Source::Report:
        sources->report_due = false;
        log.line(traffic_report(*counters));
        break;
      case Source::Game:
        log.line("Tessaryn closed");
        ended = true;
        break;
      case Source::CtrlC:
        ended = true;
        break;
      case Source::Adapter:
        outcome = fail("cannot read from the adapter: " + *sources->adapter_failure);
        ended = true;
        break;
    }
  }

  // Teardown. The bridge thread is blocked in read_packet (or on a full
  // queue); the stop wakes the first, the writer's end the second.
  const Status stopped = device->raise_stop();
  if (!stopped) bridge.abandon();
  link->stop_writer();
  co_await end_tasks(sources, game.get());
  // Without the stop the thread cannot be woken: no waiting for it, and its
  // failure replaces how the loop ended.
  if (!stopped) co_return stopped;
  bridge.join();
  log.line("stopped; removing adapter");
  // Last holder: the adapter leaves the system here, then the connection
  // closes with the read side.
  game.reset();
  counters.reset();
  device.reset();
  link.reset();
  co_return outcome;
}

// The outer failure: the runtime could not be made (nothing was logged).
// The inner one: how the session ended.
Result<Status> run_on_runtime(PlayConfig config, const Log& log) {
  std::optional<asio::io_context> io;
  try {
    io.emplace();
  } catch (...) {
    return fail(exception_text(std::current_exception()));
  }
  auto work = asio::make_work_guard(*io);
  RuntimeWorkers workers(*io, log);
  try {
    // At least two, so that the link's writer runs while the session's
    // strand waits for the bridge thread or brings up the adapter.
    workers.start(std::max(2u, std::thread::hardware_concurrency()));
  } catch (...) {
    return fail(exception_text(std::current_exception()));
  }

  std::promise<Status> finished;
  auto outcome = finished.get_future();
  asio::co_spawn(asio::make_strand(*io), play_session(std::move(config), log, io->get_executor()),
                 [&finished](std::exception_ptr error, Status status) {
                   if (error) status = fail(exception_text(error));
                   finished.set_value(std::move(status));
                 });
  return outcome.get();
}

}  // namespace

Result<Status> run_play_session(PlayConfig config, const Log& log) { return run_on_runtime(std::move(config), log); }

Status play_command(std::span<const std::string> args) { return play_command(args, LinkSettings{}); }

Status play_command(std::span<const std::string> args, const LinkSettings& link) {
  auto started = parse_options_and_open_log(args);
  if (!started) return started.failure();
  auto& [options, log] = *started;

  PlayConfig config;
  config.link = link;
  auto wintun = options.take_required("--wintun");
  if (!wintun) return wintun.failure();
  config.wintun = path_from_utf8(*wintun);
  auto relay = options.take_required("--relay");
  if (!relay) return relay.failure();
  config.relay = std::move(*relay);
  auto room = options.take_required("--room");
  if (!room) return room.failure();
  config.room = std::move(*room);
  auto name = options.take_required("--name");
  if (!name) return name.failure();
  config.name = std::move(*name);
  const auto trace = options.take_u8("--trace");
  if (!trace) return trace.failure();
  config.trace = trace->has_value() && **trace != 0;
  config.game = options.take_path("--game");
  if (auto finished = std::move(options).finish(); !finished) return finished;

  auto ran = run_on_runtime(std::move(config), log);
  if (!ran) return ran.failure();
  if (!*ran) log.line("FAILED: " + ran->error());
  return std::move(*ran);
}

}  // namespace corvessa
