// Game preparation shared by setup and the default mode, and the setup and
// remove commands.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "log/log.hpp"
#include "settings/settings.hpp"
#include "system/player_account.hpp"

namespace corvessa {

struct PreparedGame {
  std::filesystem::path executable;
  std::vector<std::string> problems;
};

// Game check, MSXML check, firewall step, display step. Result's failure is
// the fatal message (game missing or unreadable).
Result<PreparedGame> prepare_game(const Log& log, std::optional<Resolution> resolution);
// The same for the player's account: its Documents, its rights for the
// game's settings.
Result<PreparedGame> prepare_game(const Log& log, std::optional<Resolution> resolution,
                                  std::shared_ptr<const PlayerAccount> player);

Status setup_command(std::span<const std::string> args);
Status remove_command(std::span<const std::string> args);

}  // namespace corvessa
