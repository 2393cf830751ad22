#include "play/game.hpp"

namespace corvessa {

std::filesystem::path game_working_folder(const std::filesystem::path& executable) {
  // Only a path that is nothing but a root (or nothing at all) lacks a parent.
  if (!executable.has_relative_path()) return ".";
  return executable.parent_path();
}

}  // namespace corvessa
