/*
 * Runs the setup and remove commands. Setup parses its options, then prepare_game checks the game,
 * looks for MSXML, adds the firewall rules and edits the display settings, reaching the system
 * through the functions in PreparationSystem. Problems gather in one list that setup_command logs
 * line by line and turns into a single failure.
 */
#include "setup/setup.hpp"

#include "common/env.hpp"
#include "common/options.hpp"
#include "common/text.hpp"
#include "log/command_log.hpp"
#include "packet/virtual_lan.hpp"
#include "setup/preparation.hpp"
#include "system/system.hpp"

namespace corvessa {

PreparationSystem PreparationSystem::real() {
  // The default act_as_player succeeds with an empty ActingAsPlayer, so the display step goes
  // ahead under the launcher's own account.
  return PreparationSystem{
      .install_dir = [] { return game_install_dir(); },
      .documents_dir = [] { return game_documents_dir(); },
      .powershell = [](std::string_view script) { return run_powershell(script); },
      .env = [](const std::string& name) { return env_get(name); },
      .display_resolution = []() -> std::optional<Resolution> { return current_display_resolution(); },
      .classify = [](std::string_view digest) { return classify_game_version(digest); },
      .act_as_player = []() -> Result<ActingAsPlayer> { return ActingAsPlayer(); },
  };
}

PreparationSystem PreparationSystem::real(std::shared_ptr<const PlayerAccount> player) {
  PreparationSystem system = real();
  // Both lambdas hold their own shared_ptr, which keeps the account alive as long as the system's
  // functions, even after the caller drops its copy.
  system.documents_dir = [player] { return game_documents_dir(*player); };
  system.act_as_player = [player] { return player->act(); };
  return system;
}

Result<PreparedGame> prepare_game(const Log& log, std::optional<Resolution> resolution,
                                  const PreparationSystem& system) {
  // A missing or unreadable game ends the sequence; every later step runs
  // whatever the earlier ones found, so the player sees all problems at once.
  auto game = check_game(log, system);
  if (!game) return game.failure();

  PreparedGame prepared{.executable = game->executable, .problems = {}};
  if (game->problem) prepared.problems.push_back(*game->problem);

  // MSXML 4.0 lives in the 32-bit system folder; only its presence is checked.
  const auto windir = system.env("WINDIR");
  // With an error code, exists returns false instead of throwing, so a folder that cannot be
  // queried counts as MSXML missing, as does an unset WINDIR.
  std::error_code ec;
  const bool msxml_present =
      windir && std::filesystem::exists(path_from_utf8(*windir) / "SysWOW64" / "msxml4.dll", ec);
  if (!msxml_present) {
    prepared.problems.push_back(
        "MSXML 4.0 is missing; the game needs it. Install msxmlenu.msi from the game disc, or see " +
        help_link_problems());
  }

  if (const auto firewall = system.powershell(firewall_script(game->executable)); firewall) {
    log.line("firewall: allowed the game on Private networks and on the virtual network " + subnet_text());
  } else {
    prepared.problems.push_back("firewall rules not added (run as administrator?): " + firewall.error());
  }

  // Comes after the firewall script, which needs the launcher's own rights. The result stays in
  // scope until the function returns, so it spans both the Documents lookup and the edits below.
  const auto acting = system.act_as_player();
  if (const auto documents = system.documents_dir(); !documents) {
    prepared.problems.emplace_back("cannot find the Documents folder");
  } else if (!acting) {
    prepared.problems.push_back("display settings not changed: " + acting.error());
  } else if (const auto notes = apply_display_settings(*documents, resolution, system); !notes) {
    prepared.problems.push_back("display settings not changed: " + notes.error());
  } else {
    for (const auto& note : *notes) log.line("display: " + note);
  }

  return prepared;
}

Result<PreparedGame> prepare_game(const Log& log, std::optional<Resolution> resolution) {
  return prepare_game(log, resolution, PreparationSystem::real());
}

Result<PreparedGame> prepare_game(const Log& log, std::optional<Resolution> resolution,
                                  std::shared_ptr<const PlayerAccount> player) {
  return prepare_game(log, resolution, PreparationSystem::real(std::move(player)));
}

Status setup_command(std::span<const std::string> args) {
  auto started = parse_options_and_open_log(args);
  if (!started) return started.failure();
  auto& [options, log] = *started;

  // Left empty when the option is absent; the display step then asks the system for the current
  // resolution.
  std::optional<Resolution> resolution;
  if (const auto text = options.take_text("--resolution")) {
    resolution = parse_resolution(*text);
    if (!resolution) return fail("bad --resolution " + *text + ", use WxH");
  }
  // Consumes the options, so it has to follow the last take_text. It also precedes prepare_game,
  // so a command line that fails here has changed nothing on the machine.
  if (const auto finished = std::move(options).finish(); !finished) return finished;

  std::vector<std::string> problems;
  if (auto prepared = prepare_game(log, resolution); prepared) {
    problems = std::move(prepared->problems);
  } else {
    // A sequence that ended early becomes a list of one, so a missing game is logged as a PROBLEM
    // line and the command fails with "1 problem(s); see above".
    problems.push_back(prepared.error());
  }
  for (const auto& problem : problems) log.line("PROBLEM: " + problem);
  if (!problems.empty()) return fail(std::to_string(problems.size()) + " problem(s); see above");
  log.line("setup complete");
  return {};
}

// Needs neither the game nor its path, since the script finds the rules by name prefix; it still
// works once the game is uninstalled.
Status remove_command(std::span<const std::string> args) {
  auto options = parse_options(args);
  if (!options) return options.failure();
  if (const auto finished = std::move(*options).finish(); !finished) return finished;
  const auto removed = run_powershell(remove_rules_script());
  if (!removed) return removed.failure();
  return {};
}

}  // namespace corvessa
