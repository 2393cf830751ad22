#include <system_error>

#include "common/file.hpp"
#include "common/held_folders.hpp"
#include "common/text.hpp"
#include "setup/preparation.hpp"

namespace corvessa {
namespace {

std::string resolution_text(std::uint32_t width, std::uint32_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// Whether anything (file, folder, link) answers a file-information query.
bool exists_at(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  return !ec && status.type() != std::filesystem::file_type::not_found;
}

constexpr std::string_view no_profile_note = "no player profile yet; create one in the game, then run setup again";

}  // namespace

Status write_with_backup(const std::filesystem::path& path, std::string_view text) {
  const std::string shown = path_to_utf8(path);
  const std::filesystem::path backup = path_from_utf8(shown + ".corvessa.bak");
  // The first backup holds the player's own file; a later run must never
  // replace it with one we already edited. Both files appear whole or not at
  // all: a backup cut short by a full disk would stand for the player's file
  // for good.
  if (!exists_at(backup)) {
    if (const auto copied = copy_to_new_file(path, backup); !copied) {
      return fail("cannot back up " + shown + ": " + copied.error());
    }
  }
  if (const auto written = replace_file(path, text); !written) {
    return fail("cannot write " + shown + ": " + written.error());
  }
  return {};
}

Result<std::vector<std::string>> apply_display_settings(const std::filesystem::path& documents,
                                                        std::optional<Resolution> resolution,
                                                        const PreparationSystem& system) {
  if (!resolution) resolution = system.display_resolution();

  // The game's folders under Documents stay plain folders while their files
  // are edited (common/held_folders.hpp). `documents` is Documents\My
  // Games\Tessaryn; a missing one is the game never started, below.
  const std::filesystem::path below = std::filesystem::path("My Games") / "Tessaryn";
  std::shared_ptr<const void> game_folders;
  if (exists_at(documents)) {
    auto held = hold_folders(documents.parent_path().parent_path(), below, false);
    if (!held) return held.failure();
    game_folders = std::move(*held);
  }

  const std::filesystem::path personal = documents / "personal.ini";
  const auto personal_text = read_file(personal);
  if (!personal_text || !is_valid_utf8(*personal_text)) {
    return fail("the game has not been started yet; start it once, quit, then run setup again");
  }

  std::vector<std::string> notes;
  if (const auto changed = ini_set(*personal_text, "AllowAllResolutions", "1")) {
    if (const auto written = write_with_backup(personal, *changed); !written) return written.failure();
    notes.emplace_back("personal.ini now offers all resolutions");
  } else {
    notes.emplace_back("personal.ini already offers all resolutions");
  }

  if (!resolution) {
    notes.emplace_back("could not read the monitor's resolution; profile left as is");
    return notes;
  }

  // The profile named before our edit; our edit never touches that key. A
  // name that is no plain file name counts as no profile: the elevated
  // launcher reads, rewrites and backs up only files in the game's folder.
  const auto stem = current_profile_stem(*personal_text);
  if (!stem) {
    notes.emplace_back(no_profile_note);
    return notes;
  }
  const std::filesystem::path profile =
      documents / path_from_utf8(*stem) / path_from_utf8(std::string(*stem) + ".profile");
  if (!exists_at(profile)) {
    notes.emplace_back(no_profile_note);
    return notes;
  }

  const auto profile_folder = hold_folders(documents, path_from_utf8(*stem), false);
  if (!profile_folder) return profile_folder.failure();
  const auto profile_text = read_file(profile);
  if (!profile_text) return fail("cannot read " + path_to_utf8(profile) + ": " + profile_text.error());
  if (!is_valid_utf8(*profile_text)) {
    return fail("cannot read " + path_to_utf8(profile) + ": stream did not contain valid UTF-8");
  }

  const auto [width, height] = *resolution;
  const auto changed = set_profile_resolution(*profile_text, width, height);
  if (!changed) {
    notes.push_back("profile already at " + resolution_text(width, height) + " (or has no resolution)");
    return notes;
  }
  const auto old = profile_resolution(*profile_text);  // present, or there would be nothing to change
  if (const auto written = write_with_backup(profile, *changed); !written) return written.failure();
  notes.push_back("profile resolution " + resolution_text(old->first, old->second) + " -> " +
                  resolution_text(width, height));
  return notes;
}

}  // namespace corvessa
