// The game's settings texts (personal.ini, profiles, launcher.ini) and the
// version table. Pure text editing: no byte outside the line or value being
// changed is ever touched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvessa {

// key=value files: first line whose text before its first "=" equals key
// exactly; the value with trailing CRs removed.
std::optional<std::string_view> ini_get(std::string_view text, std::string_view key);
// The new text, or nothing when the key already has exactly that value.
std::optional<std::string> ini_set(std::string_view text, std::string_view key, std::string_view value);

// The current player's profile as personal.ini names it: CurrentProfileFile
// holds stem + ".profile" (case-sensitive), and the profile is the file
// stem.profile in the folder stem, under the game's Documents folder. Gives
// the stem, or nothing when there is no such line or the stem is not one
// plain name: empty, ".", "..", or holding "/", "\", a drive's ":" or a
// NUL. Any program of the player's can write personal.ini while the
// launcher runs elevated, so the name must never lead out of that folder.
std::optional<std::string_view> current_profile_stem(std::string_view personal_ini);

using Resolution = std::pair<std::uint32_t, std::uint32_t>;

// graphics_resolution="W x H x D": (W, H), or nothing.
std::optional<Resolution> profile_resolution(std::string_view text);
// The text with the entry rewritten to "W x H x 32", or nothing to change.
std::optional<std::string> set_profile_resolution(std::string_view text, std::uint32_t width, std::uint32_t height);
// "WxH" with optional blanks around the x (either case).
std::optional<Resolution> parse_resolution(std::string_view text);

enum class GameVersion { Retail100, FinalPatch25, Unknown };
// "1.00 (unpatched retail)", "2.5 (final patch)", "unknown version".
std::string_view label(GameVersion version);
// The version whose known SHA-256 digest (64 hex digits, any case) equals
// digest_hex; Unknown otherwise. The known digests are build settings.
GameVersion classify_game_version(std::string_view digest_hex);

// The digests of the known game executables, searched in this order. An
// empty (not configured) digest matches nothing.
struct KnownDigests {
  std::string_view retail100;
  std::string_view final25;
};
GameVersion classify_game_version(std::string_view digest_hex, const KnownDigests& known);

// Help links built from the build setting CORVESSA_HELP_ORIGIN.
std::string help_link_patch();     // <origin>/setup#patch
std::string help_link_problems();  // <origin>/setup#problems

}  // namespace corvessa
