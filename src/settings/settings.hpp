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
GameVersion classify_game_version(std::string_view digest_hex);

// Help links built from the build setting CORVESSA_HELP_ORIGIN.
std::string help_link_patch();     // <origin>/setup#patch
std::string help_link_problems();  // <origin>/setup#problems

}  // namespace corvessa
