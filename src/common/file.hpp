// Whole-file reads and writes for the small text files the launcher edits
// (launcher.ini, personal.ini, profiles, their backups) and reads (templates).
//
// A file is never rewritten in place: a full disk, a crash or a power cut
// between emptying it and writing it again would leave the player with an
// empty or cut launcher.ini or game settings. The new bytes go to a
// temporary file in the same folder, reach the disk, and then take the
// file's place in one step, so the file is always either the old one or the
// new one. Every failure gives the system's own error text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvessa {

// The file's bytes, or the system's error text.
Result<std::string> read_file(const std::filesystem::path& path);

// Replaces the file (created if missing) with one holding `bytes`, in one
// step. On any failure the file is as it was and no temporary file is left
// behind. A file that may not be written (read-only) is not replaced. On
// Linux the new file keeps the old one's owner and permissions; on Windows
// it takes the folder's, as a file the player saved there would.
Status replace_file(const std::filesystem::path& path, std::string_view bytes);

// Copies `from` to the new file `to` in the same single step, so that `to`
// is either absent or complete. Never replaces anything at `to`: fails with
// the system's text for an existing file instead.
Status copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace corvessa
