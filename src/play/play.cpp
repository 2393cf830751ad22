// The play command and the play session: a straight start-up that logs before
// each step and returns the first failure, an event loop over the relay, the
// report timer, the game and Ctrl+C, and a teardown in a fixed order.
#include "play/play.hpp"
#include "play/play_session.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapter/adapter.hpp"
#include "common/options.hpp"
#include "common/spawn.hpp"
#include "common/text.hpp"
#include "log/command_log.hpp"
#include "netcheck/netcheck.hpp"
#include "play/bridge.hpp"
#include "play/game.hpp"
#include "play/runtime_workers.hpp"
#include "play/session_events.hpp"
#include "play/stop_signals.hpp"
#include "relay_link/relay_link.hpp"
#include "system/system.hpp"

namespace corvessa {
namespace {

namespace asio = boost::asio;

// The bridge thread, joined on every way out. The orderly teardown joins it
// itself; the destructor covers an unforeseen unwind, so a joinable thread
// never reaches std::thread's destructor.
class BridgeHandle {
 public:
  BridgeHandle(std::shared_ptr<PacketDevice> adapter, std::thread thread)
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
  std::shared_ptr<PacketDevice> adapter_;
  std::thread thread_;
};

// The link as the session holds it: shared with the task that reads it.
asio::awaitable<Result<std::shared_ptr<RelayLink>>> connect_shared(std::string url, std::string room,
                                                                   std::string player, LinkSettings settings) {
  auto joined = co_await connect(std::move(url), std::move(room), std::move(player), std::move(settings));
  if (!joined) co_return joined.failure();
  co_return std::make_shared<RelayLink>(std::move(*joined));
}

// What the loop needs to take an event: where a relay message goes, and what
// a report counts. Borrowed from the session, which outlives the loop.
struct EventHandling {
  std::uint16_t peer = 0;
  PacketDevice* adapter = nullptr;
  TrafficCounters* counters = nullptr;
  const Log& log;
  bool trace = false;
};

// What one event does: nothing that ends the session, or how it ends.
std::optional<Status> take_event(const SessionEvent& event, const EventHandling& handling) {
  if (const auto* relay = std::get_if<RelayEvent>(&event)) {
    if (!*relay) return relay->failure();
    if (!(*relay)->has_value()) return fail("relay closed the connection");
    auto handled = handle_relay_message(handling.peer, ***relay, *handling.adapter, *handling.counters,
                                        handling.log, handling.trace);
    if (!handled) return handled;
    return std::nullopt;
  }
  if (std::holds_alternative<ReportDue>(event)) {
    handling.log.line(traffic_report(*handling.counters));
    return std::nullopt;
  }
  if (std::holds_alternative<GameClosed>(event)) {
    handling.log.line("Tessaryn closed");
    return Status{};
  }
  if (std::holds_alternative<CtrlC>(event)) return Status{};
  return fail("cannot read from the adapter: " + std::get<AdapterFailure>(event).text);
}

asio::awaitable<Status> play_session(PlayConfig config, Log log, PlaySystem system, asio::any_io_executor runtime) {
  const auto strand = co_await asio::this_coro::executor;

  log.line("connecting to relay " + config.relay);
  // The link gets its own strand on the runtime, apart from ours, so its
  // writer keeps sending while this session is busy injecting or blocked.
  auto joined = co_await spawn_and_wait(runtime, system.connect(config.relay, config.room, config.name, config.link));
  if (!joined) co_return joined.failure();
  std::shared_ptr<RelayLink> link = std::move(*joined);
  const std::uint16_t peer = link->peer();
  const auto address = peer_address(peer);
  if (!address) co_return fail("relay assigned a peer id outside the subnet");
  log.line("joined room '" + config.room + "' as peer " + std::to_string(peer) + ", virtual address " +
           format_ipv4(*address));

  auto adapter = system.create_adapter(config.wintun, *address, SUBNET_MASK, log);
  if (!adapter) co_return adapter.failure();
  std::shared_ptr<PacketDevice> device = std::move(*adapter);
  auto counters = std::make_shared<TrafficCounters>();

  if (const auto route = system.add_host_route(*device, check_address())) {
    log.line("answering the game's connectivity check locally");
  } else {
    log.line("could not take over the game's connectivity check (" + route.error() + "); its warnings will appear");
  }

  SessionEvents events(strand, std::random_device{}());
  SendToRelay send = [sender = link->take_sender()](RelayMessage message) mutable {
    return sender.send_blocking(std::move(message));
  };
  // From the bridge thread, before it lets go of its sending end: this
  // reaches the strand before the link can wind down for lack of senders,
  // so the player reads the adapter's reason, not the relay's.
  AdapterFailed adapter_failed = [events](std::string text) { events.adapter_failed(std::move(text)); };
  auto started =
      start_bridge_thread(device, log, counters, std::move(send), std::move(adapter_failed), peer, config.trace);
  if (!started) {
    link->stop_writer();
    co_return started.failure();
  }
  BridgeHandle bridge(device, std::move(*started));

  Status outcome;
  bool ended = false;
  std::shared_ptr<GameWatch> game;
  if (!config.game) {
    log.line("bridging; open the game's LAN screen. Ctrl+C to stop");
  } else if (auto running = system.start_game(strand, *config.game)) {
    log.line("started Tessaryn; open its LAN screen. The launcher stops when the game closes");
    game = std::move(*running);
    events.watch_game(game);
  } else {
    // Torn down like any other ending rather than left running: the adapter
    // would otherwise stay up, still bridging, while quick mode waits for
    // Enter, and the bridge thread could not be joined.
    outcome = fail("cannot start " + path_to_utf8(*config.game) + ": " + running.error());
    ended = true;
  }

  if (!ended) {
    events.tick_reports(system.report_period);
    events.watch_ctrl_c(system.add_stop_signals);
    // Relay messages, one at a time; everything but a Datagram (joins,
    // leaves, errors, the end) comes back through the loop, which also ends
    // the session when an injection fails.
    events.read_relay([link] { return link->next_event(); },
                      [peer, device, counters, log, trace = config.trace](const RelayMessage& message) {
                        return handle_relay_message(peer, message, *device, *counters, log, trace);
                      });
  }

  const EventHandling handling{peer, device.get(), counters.get(), log, config.trace};
  while (!ended) {
    const SessionEvent event = co_await events.next();
    if (auto ending = take_event(event, handling)) {
      outcome = std::move(*ending);
      ended = true;
    }
  }

  // Teardown. The bridge thread is blocked in read_packet (or on a full
  // queue); the stop wakes the first, the writer's end the second.
  const Status stopped = device->raise_stop();
  if (!stopped) bridge.abandon();
  link->stop_writer();
  // Waits until the tasks have let go of the link and the game.
  co_await events.end();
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
Result<Status> run_on_runtime(PlayConfig config, const Log& log, const PlaySystem& system) {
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
  asio::co_spawn(asio::make_strand(*io), play_session(std::move(config), log, system, io->get_executor()),
                 [&finished](std::exception_ptr error, Status status) {
                   if (error) status = fail(exception_text(error));
                   finished.set_value(std::move(status));
                 });
  return outcome.get();
}

}  // namespace

PlaySystem PlaySystem::real() {
  return PlaySystem{
      .connect = connect_shared,
      .create_adapter = [](const std::filesystem::path& wintun, const Ipv4& address, const Ipv4& mask,
                           const Log& log) -> Result<std::shared_ptr<PacketDevice>> {
        auto adapter = corvessa::create_adapter(wintun, address, mask, log);
        if (!adapter) return adapter.failure();
        return std::shared_ptr<PacketDevice>(std::move(*adapter));
      },
      .add_host_route = [](PacketDevice& adapter, const Ipv4& destination) -> Status {
        // Always the Adapter create_adapter above made; the seam speaks of
        // packet devices so that tests can stand in for it.
        const auto* wintun = dynamic_cast<const Adapter*>(&adapter);
        if (wintun == nullptr) return fail("no route into a device that is not the Wintun adapter");
        return corvessa::add_host_route(*wintun, destination);
      },
      .start_game = [](const asio::any_io_executor& executor,
                       const std::filesystem::path& executable) -> Result<std::shared_ptr<GameWatch>> {
        auto running = RunningGame::start(executor, executable);
        if (!running) return running.failure();
        return std::shared_ptr<GameWatch>(std::make_shared<RunningGame>(std::move(*running)));
      },
      .add_stop_signals = corvessa::add_stop_signals,
  };
}

Result<Status> run_play_session(PlayConfig config, const Log& log, const PlaySystem& system) {
  return run_on_runtime(std::move(config), log, system);
}

Result<Status> run_play_session(PlayConfig config, const Log& log) {
  return run_on_runtime(std::move(config), log, PlaySystem::real());
}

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

  auto ran = run_on_runtime(std::move(config), log, PlaySystem::real());
  if (!ran) return ran.failure();
  if (!*ran) log.line("FAILED: " + ran->error());
  return std::move(*ran);
}

}  // namespace corvessa
