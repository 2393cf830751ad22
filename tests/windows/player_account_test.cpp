// The player's account as Wine can show it: Wine runs every program as one
// elevated account with no desktop shell of its own, so the launcher keeps
// its own account and says why; the game started with a token is watched
// as any other; and a folder link Wine shows (a Unix one: Wine 8 makes no
// junctions) is refused by its final path.
#include <gtest/gtest.h>

#include <windows.h>

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/held_folders.hpp"
#include "common/text.hpp"
#include "play/game.hpp"
#include "support/scratch_folder.hpp"
#include "system/player_account.hpp"
#include "system/system.hpp"
#include "windows/support.hpp"

namespace corvessa {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

TEST(PlayerAccount, WithoutAnUnelevatedDesktopUserEverythingStaysOursAndOneLineSaysWhy) {
  const auto account = find_player_account();
  ASSERT_TRUE(account != nullptr);
  const auto note = account->note();
  ASSERT_TRUE(note.has_value());
  EXPECT_TRUE(note->starts_with("could not find the desktop's user without administrator rights (") &&
              note->ends_with("); files and the game use this account"))
      << *note;
  EXPECT_EQ(account->documents_dir(), documents_dir());
  EXPECT_EQ(account->local_app_data_dir(), local_app_data_dir());
  EXPECT_EQ(account->game_token(), 0);
  EXPECT_TRUE(account->act().ok());
}

TEST(PlayerAccount, AGameStartedWithATokenIsWatchedAsAnyOther) {
  // Our own token's primary copy stands in for the desktop user's.
  HANDLE own = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY, &own));
  const UniqueHandle own_token(own);
  HANDLE primary = nullptr;
  ASSERT_TRUE(::DuplicateTokenEx(own, TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY | TOKEN_ADJUST_DEFAULT |
                                          TOKEN_ADJUST_SESSIONID,
                                 nullptr, SecurityImpersonation, TokenPrimary, &primary));
  const UniqueHandle token(primary);

  asio::io_context io;
  // The probe without arguments ends at once.
  auto game = RunningGame::start(io.get_executor(), testing::test_folder() / "probe.exe",
                                 reinterpret_cast<std::intptr_t>(token.get()));
  ASSERT_TRUE(game.ok()) << game.error();
  std::optional<bool> exited;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { exited = co_await game->exited(); }, asio::detached);
  io.run();
  EXPECT_EQ(exited, true);
}

TEST(PlayerAccount, AFolderLinkWineShowsIsRefusedByWhereItLeads) {
  const testing::ScratchFolder scratch;
  const fs::path base = scratch / "Local";
  const fs::path elsewhere = scratch / "System32";
  fs::create_directories(base / "Corvessa");
  fs::create_directories(elsewhere);
  ASSERT_EQ(testing::plant_folder_link(base / "Corvessa" / "logs", elsewhere), "");
  const auto held = hold_folders(base, fs::path("Corvessa") / "logs" / "today", true);
  testing::remove_folder_link(base / "Corvessa" / "logs");
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error(), path_to_utf8(base / "Corvessa" / "logs") +
                              " is a junction or symbolic link; the launcher does not follow links in the player's "
                              "folders");
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

}  // namespace
}  // namespace corvessa
