// Linux answers for the Windows facilities behind system.hpp: the XDG folders
// stand in for the known folders; there is no registry, no display mode we
// could read, and no way to relaunch with administrator rights.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "system/process.hpp"
#include "system/system.hpp"
#include "system/system_message.hpp"

namespace corvessa {
namespace {

// An environment variable that names an absolute folder. The XDG rules say a
// relative value is to be ignored, and an empty HOME is as good as none.
std::optional<std::filesystem::path> absolute_folder_from(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> config_home() {
  if (auto config = absolute_folder_from("XDG_CONFIG_HOME")) return config;
  if (auto home = absolute_folder_from("HOME")) return *home / ".config";
  return std::nullopt;
}

// One value of user-dirs.dirs, written as a double-quoted shell word that
// starts with "$HOME" or is an absolute path; backslash escapes the next
// character. Anything else is not a value xdg-user-dirs writes, so skip it.
std::optional<std::filesystem::path> user_dirs_value(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"') return std::nullopt;
  std::string value;
  bool closed = false;
  for (std::size_t i = 1; i < quoted.size(); ++i) {
    const char c = quoted[i];
    if (c == '\\' && i + 1 < quoted.size()) {
      value.push_back(quoted[++i]);
    } else if (c == '"') {
      closed = true;
      break;
    } else {
      value.push_back(c);
    }
  }
  if (!closed) return std::nullopt;
  constexpr std::string_view home_word = "$HOME";
  if (value.starts_with(home_word) && (value.size() == home_word.size() || value[home_word.size()] == '/')) {
    auto home = absolute_folder_from("HOME");
    if (!home) return std::nullopt;
    const std::string rest = value.substr(home_word.size());
    if (rest.find_first_not_of('/') == std::string::npos) return home;
    return *home / rest.substr(rest.find_first_not_of('/'));
  }
  if (!value.empty() && value.front() == '/') return std::filesystem::path(value);
  return std::nullopt;
}

// The Documents folder the desktop uses, as xdg-user-dirs records it (it may
// be translated, "Dokumente", or moved elsewhere).
std::optional<std::filesystem::path> documents_from_user_dirs() {
  const auto config = config_home();
  if (!config) return std::nullopt;
  std::ifstream file(*config / "user-dirs.dirs");
  if (!file) return std::nullopt;
  constexpr std::string_view key = "XDG_DOCUMENTS_DIR=";
  std::optional<std::filesystem::path> found;
  std::string line;
  while (std::getline(file, line)) {
    std::string_view text = line;
    text.remove_prefix(std::min(text.find_first_not_of(" \t"), text.size()));
    if (!text.starts_with(key)) continue;
    // The file is sourced by shells, so a later assignment wins.
    if (auto value = user_dirs_value(text.substr(key.size()))) found = std::move(value);
  }
  return found;
}

}  // namespace

Status relaunch_elevated(std::span<const std::string> /*arguments*/) {
  // Nothing on Linux asks the user for rights the way the Windows consent
  // prompt does; the player has to start us as root. Our own path is still
  // looked up first so both platforms fail the same way when it is unknown.
  auto self = executable_path();
  if (!self) return self.failure();
  return fail("admin rights are needed to create the virtual network adapter");
}

bool is_user_admin() { return ::geteuid() == 0; }

std::optional<std::filesystem::path> documents_dir() {
  if (auto documents = documents_from_user_dirs()) return documents;
  if (auto home = absolute_folder_from("HOME")) return *home / "Documents";
  return std::nullopt;
}

std::optional<std::filesystem::path> local_app_data_dir() {
  if (auto data = absolute_folder_from("XDG_DATA_HOME")) return data;
  if (auto home = absolute_folder_from("HOME")) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> current_display_resolution() {
  // No portable way to ask, and a wrong guess would be written into the
  // player's profile; "unknown" makes the display step leave it alone.
  return std::nullopt;
}

std::string system_message(const std::error_code& error) { return error.message(); }

std::optional<std::string> game_install_dir() {
  // The game registers itself only in the Windows registry.
  return std::nullopt;
}

}  // namespace corvessa
