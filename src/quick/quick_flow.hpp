// The default mode's flow with every outside dependency behind one seam, so
// the whole conversation with the player can be driven by a test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "log/log.hpp"
#include "play/play.hpp"
#include "setup/setup.hpp"
#include "system/player_account.hpp"
#include "system/system.hpp"

namespace corvessa {

struct QuickSystem {
  std::function<bool()> is_admin;
  std::function<Status(std::span<const std::string>)> relaunch_elevated;
  std::function<Result<std::filesystem::path>()> executable_path;
  // Whose files the flow reads and writes, and as whom the game starts
  // (find_player_account); asked once, with administrator rights.
  std::function<std::shared_ptr<const PlayerAccount>()> find_player_account;
  std::function<std::optional<std::string>(const std::string& name)> env;
  // One line of standard input without its line feed; nothing at end of
  // input; a failure on a read error.
  std::function<Result<std::optional<std::string>>()> read_line;
  // Text for standard output, flushed.
  std::function<void(std::string_view)> write;
  std::function<std::int64_t()> unix_seconds;
  // The preparation, with the player's files through the account.
  std::function<Result<PreparedGame>(const Log&, const std::shared_ptr<const PlayerAccount>&)> prepare_game;
  // As run_play_session: the outer failure is a runtime that could not be
  // built, the inner status the session's outcome.
  std::function<Result<Status>(PlayConfig, const Log&)> run_play_session;
  // The SHA-256 of the wintun.dll a release ships beside the launcher
  // (lowercase hex), or empty: a build that loads whatever it is given.
  std::string released_wintun_sha256;
  // As hold_file_sha256_hex: the digest, and a hold that keeps the file
  // from being changed while it is kept.
  std::function<HeldDigest(const std::filesystem::path&)> hold_file_sha256;

  static QuickSystem real();
};

// The last argument of the copy that asked for administrator rights starts,
// so that the copy knows it was started with them.
inline constexpr std::string_view ELEVATED_COPY_MARK = "--elevated-copy";

// Why a copy with the mark still has no administrator rights, and what the
// player can do about it.
inline constexpr std::string_view NO_ADMIN_RIGHTS =
    "could not get administrator rights: Windows started the launcher again without them, as it does when User "
    "Account Control is turned off or this account is a standard account; start the launcher from an "
    "administrator's account";

// The default mode. Without administrator rights it starts an elevated copy
// with the same arguments and ELEVATED_COPY_MARK after them and ends at once;
// the copy runs the flow. Every other ending, a copy that still has no
// rights and a relaunch that failed (the player declined) among them, shows
// its failure and waits for Enter.
Status run_quick(std::span<const std::string> args, const QuickSystem& system);

// The console's next line for the room prompt (platform file).
Result<std::optional<std::string>> console_read_line();

}  // namespace corvessa
