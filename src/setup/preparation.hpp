// The preparation sequence and its steps, with the system calls they make
// behind one seam so the whole sequence can be exercised on any machine.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "log/log.hpp"
#include "settings/settings.hpp"
#include "setup/setup.hpp"
#include "system/player_account.hpp"

namespace corvessa {

// The operating system as the preparation sees it. Defaults are the real calls.
struct PreparationSystem {
  std::function<std::optional<std::string>()> install_dir;
  std::function<std::optional<std::filesystem::path>()> documents_dir;
  std::function<Result<std::string>(std::string_view script)> powershell;
  std::function<std::optional<std::string>(const std::string& name)> env;
  std::function<std::optional<Resolution>()> display_resolution;
  // Tells the version from the executable's digest (the known-digest table).
  std::function<GameVersion(std::string_view digest_hex)> classify;
  // Acting as the player while the display step reads and writes the
  // game's settings (PlayerAccount::act); the firewall step runs with ours.
  std::function<Result<ActingAsPlayer>()> act_as_player;

  // The launcher's own account and folders.
  static PreparationSystem real();
  // The player's Documents, read and written as the player.
  static PreparationSystem real(std::shared_ptr<const PlayerAccount> player);
};

struct GameCheck {
  std::string install_dir;
  std::filesystem::path executable;
  GameVersion version = GameVersion::Unknown;
  std::optional<std::string> problem;
};

// Finds the game, hashes its executable and logs "Tessaryn in {}: {}".
// Failure: "Tessaryn is not installed: its registry entry is missing" or
// "cannot read {}: {}".
Result<GameCheck> check_game(const Log& log, const PreparationSystem& system);

// install_dir joined with "tessaryn.exe": one separator between them, none
// added when the folder already ends with one.
std::filesystem::path game_executable_path(const std::string& install_dir);

// The firewall script for the executable, and the one-line script of remove.
std::string firewall_script(const std::filesystem::path& executable);
std::string remove_rules_script();

// Backs `path` up once to path + ".corvessa.bak", then replaces its
// contents; each file is written whole or not at all (common/file.hpp).
// "cannot back up {}: {}" / "cannot write {}: {}".
Status write_with_backup(const std::filesystem::path& path, std::string_view text);

// Makes the game offer every resolution and sets the current profile to the
// given one (or the desktop's). The notes in order, or the error text.
Result<std::vector<std::string>> apply_display_settings(const std::filesystem::path& documents,
                                                        std::optional<Resolution> resolution,
                                                        const PreparationSystem& system);

Result<PreparedGame> prepare_game(const Log& log, std::optional<Resolution> resolution,
                                  const PreparationSystem& system);

}  // namespace corvessa
