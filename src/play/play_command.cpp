// `corvessa-launcher play`: the options, the log, and the session run to its
// end.
#include <string>
#include <utility>

#include "common/options.hpp"
#include "common/text.hpp"
#include "log/command_log.hpp"
#include "play/play.hpp"

namespace corvessa {

// Turns the options into a PlayConfig, runs one session with it and returns how that ended. The
// first bad option returns before anything connects or starts.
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
  // Absent and 0 both leave tracing off; 1 or 255 turns it on.
  config.trace = trace->has_value() && **trace != 0;
  config.game = options.take_path("--game");
  // Comes after the last take, since it consumes the options. config.player stays null, so the
  // game gets the launcher's own rights.
  if (auto finished = std::move(options).finish(); !finished) return finished;

  auto ran = run_play_session(std::move(config), log);
  // Outer failure: no session ran, so no FAILED line. An inner failure is logged, then returned as
  // well.
  if (!ran) return ran.failure();
  if (!*ran) log.line("FAILED: " + ran->error());
  return std::move(*ran);
}

}  // namespace corvessa
