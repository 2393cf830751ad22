// The play session: a straight start-up that logs before each step and
// returns the first failure, a loop over the session's events, and a
// teardown in a fixed order that every way out goes through.
#include "play/play.hpp"
#include "play/play_session.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapter/adapter.hpp"
#include "adapter/reader_thread.hpp"
#include "common/overloaded.hpp"
#include "common/spawn.hpp"
#include "common/text.hpp"
#include "log/log.hpp"
#include "netcheck/netcheck.hpp"
#include "play/bridge.hpp"
#include "play/game.hpp"
#include "play/runtime_workers.hpp"
#include "play/session_end.hpp"
#include "play/session_events.hpp"
#include "play/stop_signals.hpp"
#include "relay_link/relay_link.hpp"
#include "system/system.hpp"

namespace corvessa {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// What the session has made, in start-up order, and the teardown that every
// way out goes through, a failed start-up as much as the loop's end.
struct Session {
  Session(Log log, std::shared_ptr<TaskRoll> roll) : log(std::move(log)), roll(std::move(roll)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The link's sending end, for the bridge thread. From then on the link can
  // no longer say goodbye by itself, and the teardown stops its writer.
  LinkSender take_sending_end() {
    writer_stops_at_the_end_ = true;
    return link->take_sender();
  }

  // Once the bridge has the sending end: raises the adapter's stop (the
  // bridge thread's read comes back), stops the link's writer without a
  // Close (which also frees a bridge thread waiting on a full queue), waits
  // for the thread and logs "stopped; removing adapter". The members then
  // go in reverse order: the game's watch, the counters, the adapter (it
  // leaves the system here) and last the link (its connection closes).
  // Returns `outcome`, or the stop's failure: without the stop the thread
  // cannot be woken, and it is not waited for. The wait runs on `blocking`,
  // never on a runtime thread.
  asio::awaitable<Status> end(Status outcome, asio::any_io_executor blocking) {
    if (!writer_stops_at_the_end_) co_return outcome;
    const Status stopped = bridge ? bridge->raise_stop() : Status{};
    link->stop_writer();
    if (!stopped) co_return stopped;
    if (!bridge) co_return outcome;
    {
      const TaskRoll::Entry joining(roll, "the bridge thread");
      co_await run_blocking(blocking, [this] { bridge->join(); });
    }
    log.line("stopped; removing adapter");
    co_return outcome;
  }

  Log log;
  std::shared_ptr<TaskRoll> roll;
  std::uint16_t peer = 0;
  std::shared_ptr<RelayLink> link;
  std::shared_ptr<RoutableDevice> adapter;
  std::shared_ptr<TrafficCounters> counters;
  // Who is in the room, for the loop and the relay's reader alike (both on
  // the session's strand).
  std::shared_ptr<Roster> roster = std::make_shared<Roster>();
  std::shared_ptr<AdapterFailures> adapter_failures;
  std::optional<ReaderThread> bridge;
  std::shared_ptr<GameWatch> game;

 private:
  bool writer_stops_at_the_end_ = false;
};

// The link as the session holds it: shared with the task that reads it.
asio::awaitable<Result<std::shared_ptr<RelayLink>>> connect_shared(std::string url, std::string room,
                                                                   std::string player, LinkSettings settings) {
  auto joined = co_await connect(std::move(url), std::move(room), std::move(player), std::move(settings));
  if (!joined) co_return joined.failure();
  co_return std::make_shared<RelayLink>(std::move(*joined));
}

// Join, adapter, route, bridge, game: each step logs first, and the first
// failure ends the start-up. A release's other wintun.dll is refused
// before all of them. What was made is in `s`. The steps that block
// (hashing the library, bringing up the adapter, the route, each a system
// tool on Windows) run on `blocking`.
asio::awaitable<Status> start_up(Session& s, const PlayConfig& config, const PlaySystem& system,
                                 asio::any_io_executor runtime, asio::any_io_executor blocking) {
  const auto strand = co_await asio::this_coro::executor;
  const Log& log = s.log;

  if (system.check_wintun) {
    const Status released = co_await run_blocking(blocking, [&] { return system.check_wintun(config.wintun); });
    if (!released) co_return released;
  }
  log.line("connecting to relay " + config.relay);
  // The link gets its own strand on the runtime, apart from ours, so its
  // writer keeps sending while this session is busy injecting or blocked.
  // With several relays listed, the join says how each answered and which
  // it took.
  LinkSettings link = config.link;
  link.report = [log](const std::string& line) { log.line(line); };
  auto joined = co_await spawn_and_wait(runtime, system.connect(config.relay, config.room, config.name, std::move(link)));
  if (!joined) co_return joined.failure();
  s.link = std::move(*joined);
  s.peer = s.link->peer();
  const auto address = peer_address(s.peer);
  if (!address) co_return fail("relay assigned a peer id outside the subnet");
  log.line("joined room '" + config.room + "' as peer " + std::to_string(s.peer) + ", virtual address " +
           format_ipv4(*address));

  auto adapter = co_await run_blocking(blocking, [&system, &config, &address, &log] {
    return system.create_adapter(config.wintun, *address, SUBNET_MASK, log);
  });
  if (!adapter) co_return adapter.failure();
  s.adapter = std::move(*adapter);
  s.counters = std::make_shared<TrafficCounters>();

  const auto route = co_await run_blocking(blocking, [&s] { return s.adapter->add_host_route(check_address()); });
  if (route) {
    log.line("answering the game's connectivity check locally");
  } else {
    log.line("could not take over the game's connectivity check (" + route.error() + "); its warnings will appear");
  }

  s.adapter_failures = std::make_shared<AdapterFailures>(strand, 1);
  SendToRelay send = [sender = s.take_sending_end()](RelayMessage message) mutable {
    return sender.send_blocking(std::move(message));
  };
  // From the bridge thread, before it lets go of its sending end: this
  // reaches the loop before the link can wind down for lack of senders, so
  // the player reads the adapter's reason, not the relay's.
  AdapterFailed adapter_failed = [failures = s.adapter_failures](std::string text) {
    (void)failures->try_send(error_code{}, std::move(text));
  };
  auto started =
      start_bridge_thread(s.adapter, log, s.counters, std::move(send), std::move(adapter_failed), s.peer, config.trace);
  if (!started) co_return started.failure();
  s.bridge.emplace(s.adapter, std::move(*started));

  if (!config.game) {
    log.line("bridging; open the game's LAN screen. Ctrl+C to stop");
    co_return Status{};
  }
  auto running = system.start_game(strand, *config.game, config.player.get());
  // Torn down like any other ending rather than left running: the adapter
  // would otherwise stay up, still bridging, while quick mode waits for
  // Enter, and the bridge thread could not be joined.
  if (!running) co_return fail("cannot start " + path_to_utf8(*config.game) + ": " + running.error());
  log.line("started Tessaryn; open its LAN screen. The launcher stops when the game closes");
  s.game = std::move(*running);
  co_return Status{};
}

// What the loop needs to take an event: where a relay message goes, and what
// a report counts. Borrowed from the session, which outlives the loop.
struct EventHandling {
  std::uint16_t peer = 0;
  PacketDevice* adapter = nullptr;
  TrafficCounters* counters = nullptr;
  Roster* roster = nullptr;
  const RelayLink* link = nullptr;
  const Log& log;
  bool trace = false;
};

// "relay round trip {} ms", in whole milliseconds, rounded: the figure a
// player compares with the pings other games show, and finer than the
// noise of the measure (two thread hand-overs on top of the network).
std::string round_trip_line(std::chrono::steady_clock::duration round_trip) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(round_trip).count();
  return "relay round trip " + std::to_string((micros + 500) / 1000) + " ms";
}

// What one event does: nothing that ends the session, or how it ends.
std::optional<Status> take_event(SessionEvent& event, const EventHandling& handling) {
  return std::visit(
      Overloaded{
          [&](RelayEvent& relay) -> std::optional<Status> {
            if (!relay) return relay.failure();
            if (!relay->has_value()) return fail("relay closed the connection");
            auto handled = handle_relay_message(handling.peer, **relay, *handling.roster, *handling.adapter,
                                                *handling.counters, handling.log, handling.trace);
            if (!handled) return handled;
            return std::nullopt;
          },
          [&](ReportDue) -> std::optional<Status> {
            handling.log.line(traffic_report(*handling.counters));
            if (const auto round_trip = handling.link->round_trip()) handling.log.line(round_trip_line(*round_trip));
            return std::nullopt;
          },
          [&](GameClosed) -> std::optional<Status> {
            handling.log.line("Tessaryn closed");
            return Status{};
          },
          [](CtrlC) -> std::optional<Status> { return Status{}; },
          [](AdapterFailure& failure) -> std::optional<Status> {
            return fail("cannot read from the adapter: " + failure.text);
          },
      },
      event);
}

// The loop: one event at a time, until one ends the session, which `end`
// then hears of at once.
asio::awaitable<Status> take_events(SessionEvents& events, EventHandling handling, SessionEnd& end) {
  for (;;) {
    auto [ec, event] = co_await events.async_receive(asio::as_tuple(asio::use_awaitable));
    // Only cancelling the loop fails a receive, which happens once every
    // source has ended; the report timer never does by itself.
    std::optional<Status> ending;
    if (ec) {
      ending = fail(ec.message());
    } else {
      ending = take_event(event, handling);
    }
    if (ending) {
      end.decided();
      co_return std::move(*ending);
    }
  }
}

// The loop beside its sources until an event ends the session; by the time
// this returns every source's task has ended.
asio::awaitable<Status> run_loop(Session& s, const PlayConfig& config, const PlaySystem& system, SessionEnd& end) {
  using namespace asio::experimental::awaitable_operators;
  const auto strand = co_await asio::this_coro::executor;
  SessionEvents events(strand);

  // Relay messages, one at a time; everything but a Datagram (joins, leaves,
  // errors, the end) comes back through the loop, which also ends the
  // session when an injection fails.
  NextRelayEvent next = [link = s.link] { return link->next_event(); };
  InjectDatagram inject = [peer = s.peer, roster = s.roster, adapter = s.adapter, counters = s.counters, log = s.log,
                           trace = config.trace](const RelayMessage& message) {
    return handle_relay_message(peer, message, *roster, *adapter, *counters, log, trace);
  };
  // The adapter's watch comes first: should the adapter fail while the loop
  // is not yet running, its reason goes ahead of the link's end that
  // follows from the bridge thread's end.
  // Each on the roll by name, so that a task that does not end when the
  // session does is named.
  auto sources = on_roll(s.roll, "the adapter's watch", watch_adapter(events, s.adapter_failures)) &&
                 on_roll(s.roll, "the relay reader", read_relay(events, std::move(next), std::move(inject))) &&
                 on_roll(s.roll, "the report timer", tick_reports(events, system.report_period)) &&
                 on_roll(s.roll, "the Ctrl+C watch", watch_ctrl_c(events, system.add_stop_signals)) &&
                 on_roll(s.roll, "the game's watch", watch_game(events, s.game));
  auto loop = take_events(events,
                          EventHandling{s.peer, s.adapter.get(), s.counters.get(), s.roster.get(), s.link.get(),
                                        s.log, config.trace},
                          end);
  co_return co_await run_beside(std::move(loop), std::move(sources));
}

asio::awaitable<Status> play_session(PlayConfig config, Log log, PlaySystem system, asio::any_io_executor runtime,
                                     asio::any_io_executor blocking, std::shared_ptr<TaskRoll> roll,
                                     std::shared_ptr<SessionEnd> end) {
  Session session(std::move(log), std::move(roll));
  Status outcome = co_await start_up(session, config, system, runtime, blocking);
  if (outcome) {
    outcome = co_await run_loop(session, config, system, *end);
  } else {
    end->decided();
  }
  co_return co_await session.end(std::move(outcome), blocking);
}

}  // namespace

PlaySystem PlaySystem::real() {
  return PlaySystem{
      .check_wintun = check_released_wintun,
      .connect = connect_shared,
      .create_adapter = [](const std::filesystem::path& wintun, const Ipv4& address, const Ipv4& mask,
                           const Log& log) -> Result<std::shared_ptr<RoutableDevice>> {
        auto adapter = corvessa::create_adapter(wintun, address, mask, log);
        if (!adapter) return adapter.failure();
        return std::shared_ptr<RoutableDevice>(std::move(*adapter));
      },
      .start_game = [](const asio::any_io_executor& executor, const std::filesystem::path& executable,
                       const PlayerAccount* player) -> Result<std::shared_ptr<GameWatch>> {
        auto running = RunningGame::start(executor, executable, player != nullptr ? player->game_token() : 0);
        if (!running) return running.failure();
        return std::shared_ptr<GameWatch>(std::make_shared<RunningGame>(std::move(*running)));
      },
      .add_stop_signals = corvessa::add_stop_signals,
      .on_stuck = end_stuck_process,
  };
}

// The outer failure: the runtime could not be made (nothing was logged).
// The inner one: how the session ended.
Result<Status> run_play_session(PlayConfig config, const Log& log, const PlaySystem& system) {
  std::optional<asio::io_context> io;
  try {
    io.emplace();
  } catch (...) {
    return fail(exception_text(std::current_exception()));
  }
  auto work = asio::make_work_guard(*io);
  RuntimeWorkers workers(*io, log);
  // Nothing on the runtime blocks its thread, so any number of threads
  // will do; one is enough.
  std::optional<asio::thread_pool> blocking;
  try {
    workers.start(system.runtime_threads != 0 ? system.runtime_threads
                                              : std::max(1u, std::thread::hardware_concurrency()));
    // Where the calls that block run: one at a time, the session's own.
    blocking.emplace(1);
  } catch (...) {
    return fail(exception_text(std::current_exception()));
  }

  auto roll = std::make_shared<TaskRoll>();
  auto end = std::make_shared<SessionEnd>();
  asio::co_spawn(asio::make_strand(*io),
                 play_session(std::move(config), log, system, io->get_executor(), blocking->get_executor(), roll, end),
                 [end](std::exception_ptr error, Status status) {
                   if (error) status = fail(exception_text(error));
                   end->finished(std::move(status));
                 });
  if (auto outcome = end->wait(system.teardown_grace)) return std::move(*outcome);
  const std::string stuck = stuck_text(system.teardown_grace, roll->running());
  log.line(stuck);
  if (system.on_stuck) system.on_stuck(stuck);
  // Only a test's on_stuck comes back, once it has freed what held the
  // session.
  return end->wait_finished();
}

Result<Status> run_play_session(PlayConfig config, const Log& log) {
  // Closing the window, Ctrl+Break, logoff and shutdown stop as Ctrl+C does.
  const ConsoleEndingStops console_endings;
  return run_play_session(std::move(config), log, PlaySystem::real());
}

}  // namespace corvessa
