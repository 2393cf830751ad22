// The play command and the play session: join a room, bring up the adapter,
// bridge the game's LAN traffic until the game closes, Ctrl+C or the relay
// goes away, then tear down in order.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/result.hpp"
#include "log/log.hpp"
#include "relay_link/relay_link.hpp"
#include "system/player_account.hpp"

namespace corvessa {

struct PlayConfig {
  std::filesystem::path wintun;
  std::string relay;
  std::string room;
  std::string name;
  std::optional<std::filesystem::path> game;
  bool trace = false;
  // How the relay connection is made. Players get the defaults; the bridge
  // benchmark changes them to compare socket options.
  LinkSettings link;
  // Whose rights the game starts with (its game_token); none: the
  // launcher's own.
  std::shared_ptr<const PlayerAccount> player;
};

// Builds the multi-threaded async runtime and runs the session on it until it
// ends. The outer failure: the runtime could not be built (the system's text;
// nothing was logged). The inner status: how the session ended. Does not log
// "FAILED: {}"; its callers do, for a session that failed.
Result<Status> run_play_session(PlayConfig config, const Log& log);

// `corvessa-launcher play ...`
Status play_command(std::span<const std::string> args);
// The same command with the relay connection made with `link`.
Status play_command(std::span<const std::string> args, const LinkSettings& link);

}  // namespace corvessa
