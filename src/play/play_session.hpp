// The play session with everything it reaches outside behind one seam, so a
// whole session can be driven by a test without root: the relay, the
// adapter, the host route, the game and Ctrl+C.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "adapter/packet_device.hpp"
#include "common/result.hpp"
#include "log/log.hpp"
#include "packet/packet.hpp"
#include "play/game.hpp"
#include "play/play.hpp"
#include "play/session_events.hpp"
#include "relay_link/relay_link.hpp"

namespace corvessa {

// The world as the play session sees it. real() gives the player's.
struct PlaySystem {
  // Refuses a Wintun library that create_adapter would refuse for what it
  // is (check_released_wintun), before the room is joined and without a
  // line in the log; none checks nothing here.
  std::function<Status(const std::filesystem::path& wintun)> check_wintun;
  // Joins the room (relay_link's connect). Runs on the runtime, apart from
  // the session's strand; the link it gives keeps running there. The
  // session holds the link until its teardown lets go of it, last.
  std::function<boost::asio::awaitable<Result<std::shared_ptr<RelayLink>>>(
      std::string url, std::string room, std::string player, LinkSettings settings)>
      connect;
  // Brings up the adapter at `address` and logs its steps (create_adapter).
  // The session routes the connectivity check into it (add_host_route,
  // whose failure it logs). The adapter leaves the system when the last
  // holder lets go.
  std::function<Result<std::shared_ptr<RoutableDevice>>(const std::filesystem::path& wintun, const Ipv4& address,
                                                        const Ipv4& mask, const Log& log)>
      create_adapter;
  // Starts the game as `player` (the launcher's own account when null);
  // its watch runs on `executor` (RunningGame::start). Fails with the
  // system's text.
  std::function<Result<std::shared_ptr<GameWatch>>(const boost::asio::any_io_executor& executor,
                                                   const std::filesystem::path& executable,
                                                   const PlayerAccount* player)>
      start_game;
  // What counts as Ctrl+C (add_stop_signals).
  AddStopSignals add_stop_signals;
  // Between two traffic reports; the first comes one period into the loop.
  std::chrono::steady_clock::duration report_period = std::chrono::seconds(15);
  // Once the session has decided to end, how long its teardown may take.
  // Past it the log names the tasks that have not ended ("the session did
  // not finish stopping within {} s; still running: {}") and on_stuck is
  // called with that text: the player's ends the process with a failure. A
  // test's may free what it held and return; the session is then waited for.
  std::chrono::steady_clock::duration teardown_grace = std::chrono::seconds(5);
  // The runtime's threads; 0 for one per core. Nothing on the runtime
  // blocks a thread, so the session needs one only.
  std::size_t runtime_threads = 0;
  std::function<void(const std::string& text)> on_stuck;

  static PlaySystem real();
};

// run_play_session with `system` in place of the player's world: builds the
// runtime and runs the session on it until it ends.
Result<Status> run_play_session(PlayConfig config, const Log& log, const PlaySystem& system);

}  // namespace corvessa
