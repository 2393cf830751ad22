#include "system/player_account.hpp"

namespace corvessa {

AccountChoice choose_account(const std::optional<DesktopUserFacts>& found) {
  if (!found) return {};
  const auto keep_ours = [](const std::string& why) {
    return AccountChoice{
        .as_desktop_user = false,
        .line = "could not find the desktop's user without administrator rights (" + why +
                "); files and the game use this account",
    };
  };
  if (found->not_found) return keep_ours(*found->not_found);
  // An elevated desktop (User Account Control off, the built-in
  // Administrator) gives the game no fewer rights than our own token, and
  // a junction no less: nothing would be gained by acting as it.
  if (found->elevated) return keep_ours(found->account + " runs the desktop with administrator rights");
  std::string line = "the player's files are used and the game started as " + found->account +
                     ", without administrator rights";
  if (!found->same_account) line += " (the launcher runs as " + found->launcher_account + ")";
  return AccountChoice{.as_desktop_user = true, .line = std::move(line)};
}

std::optional<std::filesystem::path> game_documents_dir(const PlayerAccount& account) {
  auto documents = account.documents_dir();
  if (!documents) return std::nullopt;
  return *documents / "My Games" / "Tessaryn";
}

}  // namespace corvessa
