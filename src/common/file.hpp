// Whole-file reads and writes for the small text files the launcher edits
// (launcher.ini, personal.ini, profiles, templates).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvessa {

// The file's bytes, or the system's error text.
Result<std::string> read_file(const std::filesystem::path& path);

// Replaces the file's contents with `bytes` (created if missing), or gives
// the system's error text.
Status write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace corvessa
