/*
 * Turns the install folder into the executable's path, hashes that file and classifies the digest.
 * A missing install entry or an unreadable file is a failure, whereas a wrong version is a
 * successful result with problem set, so the caller can still run its other steps.
 */
#include "common/text.hpp"
#include "setup/preparation.hpp"
#include "system/system.hpp"

namespace corvessa {

std::filesystem::path game_executable_path(const std::string& install_dir) {
  const bool ends_with_separator =
      !install_dir.empty() && (install_dir.back() == '\\' || install_dir.back() == '/');
  std::string text = install_dir;
  // An empty install_dir has no last character to test and gets a separator too.
  if (!ends_with_separator) text.push_back(static_cast<char>(std::filesystem::path::preferred_separator));
  text += "tessaryn.exe";
  return path_from_utf8(text);
}

Result<GameCheck> check_game(const Log& log, const PreparationSystem& system) {
  const auto install_dir = system.install_dir();
  if (!install_dir) return fail("Tessaryn is not installed: its registry entry is missing");

  GameCheck check;
  check.install_dir = *install_dir;
  check.executable = game_executable_path(*install_dir);

  // Hashed anew on every run: a patch installed since the last run must show.
  const DigestResult digest = file_sha256_hex(check.executable);
  if (digest.error) return fail("cannot read " + path_to_utf8(check.executable) + ": " + error_text(digest.error));

  check.version = system.classify(digest.hex);
  log.line("Tessaryn in " + check.install_dir + ": " + std::string(label(check.version)));
  // Unknown takes this branch as well, so an unrecognised executable is reported just like 1.00.
  if (check.version != GameVersion::FinalPatch25) {
    check.problem = "online play needs the final v2.5 patch (this copy is " + std::string(label(check.version)) +
                    "). See " + help_link_patch() + " for where to get it; install it, then run setup again";
  }
  return check;
}

}  // namespace corvessa
