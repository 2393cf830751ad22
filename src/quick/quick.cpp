#include "quick/quick.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "adapter/released_wintun.hpp"
#include "common/env.hpp"
#include "common/file.hpp"
#include "common/held_folders.hpp"
#include "common/options.hpp"
#include "common/text.hpp"
#include "quick/quick_edit.hpp"
#include "quick/quick_flow.hpp"
#include "relay_frame/relay_frame.hpp"
#include "settings/settings.hpp"
#include "system/process.hpp"
#include "system/system.hpp"

namespace corvessa {
namespace {

std::optional<std::string> trimmed_value(std::string_view ini, std::string_view key) {
  const auto value = ini_get(ini, key);
  if (!value) return std::nullopt;
  const auto trimmed = trim_ascii(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A room name a relay takes.
bool usable_room(std::string_view room) { return !room.empty() && room.size() <= MAX_ROOM_NAME_BYTES; }

// The player's name: launcher.ini, then the game's current profile, then the
// computer's name, then "Player".
std::string settle_name(const std::optional<std::string>& from_ini, const PlayerAccount& account,
                        const QuickSystem& system) {
  if (from_ini) return *from_ini;
  if (const auto documents = game_documents_dir(account)) {
    if (const auto personal = read_file(*documents / "personal.ini"); personal && is_valid_utf8(*personal)) {
      // The same profile the display step edits, or none at all.
      if (const auto stem = current_profile_stem(*personal)) return std::string(*stem);
    }
  }
  if (auto computer = system.env("COMPUTERNAME")) return *computer;
  return "Player";
}

Result<std::string> ask_room(const std::optional<std::string>& default_room, const QuickSystem& system) {
  for (;;) {
    system.write(default_room ? "Room code (Enter for '" + *default_room + "'): "
                              : std::string("Room code (share it with the players you want to meet): "));
    auto line = system.read_line();
    if (!line) return line.failure();
    if (!line->has_value()) return fail("no room code given");
    // A console in a legacy code page can hand us bytes that are not UTF-8.
    // Such a room would be refused by the relay, and once remembered it would
    // make launcher.ini unreadable, relay line and all, on every later run.
    if (!is_valid_utf8(**line)) return fail("stream did not contain valid UTF-8");
    const std::string room(trim_unicode(**line));
    if (usable_room(room)) return room;
    if (default_room) return *default_room;
  }
}

struct QuickOptions {
  std::optional<std::string> room;
  bool no_game = false;
  bool trace = false;
};

Result<QuickOptions> parse_quick_options(std::span<const std::string> args) {
  auto options = parse_options(args);
  if (!options) return options.failure();
  QuickOptions quick{.room = options->take_text("--room")};
  const auto no_game = options->take_u8("--no-game");
  if (!no_game) return no_game.failure();
  const auto trace = options->take_u8("--trace");
  if (!trace) return trace.failure();
  if (auto finished = std::move(*options).finish(); !finished) return finished.failure();
  quick.no_game = no_game->value_or(0) != 0;
  quick.trace = trace->value_or(0) != 0;
  return quick;
}

// --room when it names a room a relay takes; else the player is asked.
Result<std::string> choose_room(const std::optional<std::string>& option, const std::optional<std::string>& ini_room,
                                const QuickSystem& system) {
  if (option && usable_room(trim_ascii(*option))) return std::string(trim_ascii(*option));
  return ask_room(ini_room, system);
}

// A release runs only the wintun.dll it came with: the launcher loads it
// with administrator rights from a folder the player's other programs can
// write. The file stays held until the session is over, so it cannot be
// swapped between this check and the load. A build that ships no Wintun of
// its own holds nothing.
Result<std::shared_ptr<const void>> hold_released_wintun(const std::filesystem::path& wintun,
                                                         const QuickSystem& system) {
  if (system.released_wintun_sha256.empty()) return std::shared_ptr<const void>();
  auto held = system.hold_file_sha256(wintun);
  if (held.error) return fail("cannot read " + path_to_utf8(wintun) + ": " + error_text(held.error));
  if (held.hex != system.released_wintun_sha256) {
    return fail("wintun.dll beside the launcher is not the one it was released with");
  }
  return std::move(held.hold);
}

// Remembers relay, name and room for the next run. A failed write only
// costs the player retyping next time, so it is no error: the warning it
// returns is said once the log is open. The file is replaced whole or not at
// all, so the relay line can never be lost on the way.
std::optional<std::string> remember_choices(const std::filesystem::path& ini_path, const std::string& ini,
                                            std::string_view relay, std::string_view name, std::string_view room) {
  std::string remembered = ini;
  for (const auto& [key, value] :
       {std::pair<std::string_view, std::string_view>{"relay", relay}, {"name", name}, {"room", room}}) {
    if (auto changed = ini_set(remembered, key, value)) remembered = std::move(*changed);
  }
  if (auto written = replace_file(ini_path, remembered); !written) {
    return "cannot write " + path_to_utf8(ini_path) + ": " + written.error() +
           "; name and room are not remembered for the next run";
  }
  return std::nullopt;
}

// A new log file for this run in the player's local app data. Its folders
// are held, none of them a link elsewhere, until the file is open; the file
// is then written through its handle.
Result<Log> open_session_log(const PlayerAccount& account, const QuickSystem& system) {
  const auto app_data = account.local_app_data_dir();
  if (!app_data) return fail("cannot find the local app data folder");
  // The base itself is no place for a link check (see hold_folders); a
  // fresh Linux account may not have it yet.
  std::error_code ec;
  std::filesystem::create_directories(*app_data, ec);
  if (ec) return fail(error_text(ec));
  const std::filesystem::path below = std::filesystem::path("Corvessa") / "logs";
  const auto folders = hold_folders(*app_data, below, true);
  if (!folders) return folders.failure();
  const std::int64_t now = std::max<std::int64_t>(0, system.unix_seconds());
  return Log::create(*app_data / below / ("launcher_" + std::to_string(now) + ".log"));
}

// Everything after elevation; the outcome goes to the closing step.
Status quick_flow(std::span<const std::string> args, const QuickSystem& system) {
  const auto options = parse_quick_options(args);
  if (!options) return options.failure();

  const auto executable = system.executable_path();
  if (!executable) return executable.failure();
  // The executable's own folder, never the current one: players start the
  // launcher from a shortcut whose working folder can be anything.
  if (!executable->has_parent_path() || executable->parent_path() == *executable) {
    return fail("cannot find the launcher's folder");
  }
  const std::filesystem::path folder = executable->parent_path();
  const std::filesystem::path ini_path = folder / "launcher.ini";

  // Every file of the player's is opened with the player's own rights,
  // each time in a scope of its own: the preparation's firewall step and
  // the session's adapter need ours.
  const std::shared_ptr<const PlayerAccount> account = system.find_player_account();
  const auto as_player = [&account]() { return account->act(); };

  std::string ini;
  {
    const auto acting = as_player();
    if (!acting) return acting.failure();
    if (auto text = read_file(ini_path); text && is_valid_utf8(*text)) ini = std::move(*text);
  }
  const auto relay = trimmed_value(ini, "relay");
  const auto ini_name = trimmed_value(ini, "name");
  const auto ini_room = trimmed_value(ini, "room");
  if (!relay) return fail(path_to_utf8(ini_path) + " has no relay= line; it should come with the launcher");

  const std::filesystem::path wintun = folder / "wintun.dll";
  const auto wintun_hold = hold_released_wintun(wintun, system);  // until this function returns
  if (!wintun_hold) return wintun_hold.failure();

  std::string name;
  {
    const auto acting = as_player();
    if (!acting) return acting.failure();
    name = settle_name(ini_name, *account, system);
  }

  auto room = choose_room(options->room, ini_room, system);
  if (!room) return room.failure();

  std::optional<std::string> not_remembered;
  auto log = [&]() -> Result<Log> {
    const auto acting = as_player();
    if (!acting) return acting.failure();
    not_remembered = remember_choices(ini_path, ini, *relay, name, *room);
    return open_session_log(*account, system);
  }();
  if (!log) return log.failure();

  log->line("Corvessa launcher: player '" + name + "', room '" + *room + "', relay " + *relay);
  if (const auto note = account->note()) log->line(*note);
  if (not_remembered) log->line("WARNING: " + *not_remembered);

  auto prepared = system.prepare_game(*log, account);
  if (!prepared) return prepared.failure();
  for (const auto& problem : prepared->problems) log->line("WARNING: " + problem);

  PlayConfig config{
      .wintun = wintun,
      .relay = *relay,
      .room = *room,
      .name = name,
      .game = std::nullopt,
      .trace = options->trace,
      .player = account,
  };
  if (!options->no_game) config.game = prepared->executable;

  // Only a session that ran and failed is logged as FAILED; a runtime that
  // could not be built is shown on the console like the other failures
  // before the session.
  auto ran = system.run_play_session(std::move(config), *log);
  if (!ran) return ran.failure();
  if (!*ran) log->line("FAILED: " + ran->error());
  return std::move(*ran);
}

}  // namespace

Status run_quick(std::span<const std::string> given, const QuickSystem& system) {
  const bool elevated_copy = !given.empty() && given.back() == ELEVATED_COPY_MARK;
  const auto args = elevated_copy ? given.first(given.size() - 1) : given;

  Status outcome;
  if (system.is_admin()) {
    outcome = quick_flow(args, system);
  } else if (elevated_copy) {
    // Windows started us without the rights we asked for (no consent
    // prompt can give them to a standard account while User Account
    // Control is off): asking again would only start another copy like us,
    // and that one another, for ever.
    outcome = fail(std::string(NO_ADMIN_RIGHTS));
  } else {
    std::vector<std::string> relaunch(args.begin(), args.end());
    relaunch.emplace_back(ELEVATED_COPY_MARK);
    outcome = system.relaunch_elevated(relaunch);
    // The elevated copy runs the whole flow in its own window, so this one
    // ends at once, without the closing prompt. A prompt the player declined
    // is said here, in the window the player started, which must stay open
    // for it to be read.
    if (outcome) return outcome;
  }

  if (!outcome) system.write("\n" + outcome.error() + "\n");
  system.write("\nPress Enter to close this window.");
  (void)system.read_line();
  return outcome;
}

QuickSystem QuickSystem::real() {
  return QuickSystem{
      .is_admin = corvessa::is_user_admin,
      .relaunch_elevated = corvessa::relaunch_elevated,
      .executable_path = corvessa::executable_path,
      .find_player_account = corvessa::find_player_account,
      .env = corvessa::env_get,
      .read_line = corvessa::console_read_line,
      .write = corvessa::console_write,
      .unix_seconds =
          [] {
            return static_cast<std::int64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count());
          },
      .prepare_game =
          [](const Log& log, const std::shared_ptr<const PlayerAccount>& account) {
            return corvessa::prepare_game(log, std::nullopt, account);
          },
      .run_play_session =
          [](PlayConfig config, const Log& log) {
            // For the session only: the prompts before it and the closing
            // line after it are the player's to select and copy.
            const QuickEditOff quick_edit;
            return corvessa::run_play_session(std::move(config), log);
          },
      .released_wintun_sha256 = std::string(corvessa::released_wintun_sha256()),
      .hold_file_sha256 = [](const std::filesystem::path& path) { return hold_file_sha256_hex(path); },
  };
}

Status quick_command(std::span<const std::string> args) { return run_quick(args, QuickSystem::real()); }

}  // namespace corvessa
