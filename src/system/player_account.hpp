// The player's own account in the elevated launcher.
//
// Asking for administrator rights can change who we run as: a standard user
// who types an administrator's password gets a copy of the launcher running
// as that administrator, with that account's Documents and local app data.
// Even when the account stays the same, the rights do not: a file opened
// with administrator rights in a folder the player owns follows any
// junction another program of the player's planted there, and a game
// started with them hands administrator rights to whatever a hostile peer
// does to its old LAN code.
//
// So the elevated launcher acts for the desktop's user, the account of the
// shell the player sees, which runs without administrator rights: it finds
// that user's folders, reads and writes the player's files with that user's
// rights, and starts the game as that user. Where no such user can be
// found, one line says so, and files and game stay with the launcher's own
// account, as before.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/result.hpp"

namespace corvessa {

// What the launcher found of the desktop's user.
struct DesktopUserFacts {
  // Why the desktop user's token is not in hand (no shell window, a system
  // call that failed, with the system's text); nothing when it is.
  std::optional<std::string> not_found;
  // That token has administrator rights (the desktop itself runs elevated).
  bool elevated = false;
  // It is the account the launcher runs as.
  bool same_account = false;
  // DOMAIN\name of the desktop's user and of the launcher's account.
  std::string account;
  std::string launcher_account;
};

struct AccountChoice {
  // Files, folders and the game are the desktop user's; otherwise the
  // launcher's own account does all of them, as before.
  bool as_desktop_user = false;
  // The one line the log gets about it, or nothing.
  std::optional<std::string> line;
};

// The decision, apart from the system calls that find the facts. Nothing
// found (`found` empty) means a system on which the launcher always runs as
// the one account it was started as (Linux): nothing to choose, nothing to
// say. A desktop user without administrator rights is taken; anything else
// keeps the launcher's account with the line "could not find the desktop's
// user without administrator rights ({why}); files and the game use this
// account".
AccountChoice choose_account(const std::optional<DesktopUserFacts>& found);

// The calling thread acts as the player while this lives; its end puts back
// the rights the thread had before. Default: acting as nobody else.
class ActingAsPlayer {
 public:
  ActingAsPlayer() = default;
  explicit ActingAsPlayer(std::function<void()> end) : end_(std::move(end)) {}
  ActingAsPlayer(ActingAsPlayer&& other) noexcept : end_(std::exchange(other.end_, nullptr)) {}
  ActingAsPlayer& operator=(ActingAsPlayer&&) = delete;
  ActingAsPlayer(const ActingAsPlayer&) = delete;
  ActingAsPlayer& operator=(const ActingAsPlayer&) = delete;
  ~ActingAsPlayer() {
    if (end_) end_();
  }

 private:
  std::function<void()> end_;
};

// The account whose files the launcher edits and as which it starts the
// game. Any thread may use it; acting as the player is per thread.
class PlayerAccount {
 public:
  virtual ~PlayerAccount() = default;

  // The line the log gets about the account (AccountChoice::line).
  virtual std::optional<std::string> note() const = 0;

  // Makes the calling thread act with the player's rights until the result
  // goes: a file opened meanwhile is opened as the player would open it,
  // and may then be written from any thread. The launcher's own account:
  // changes nothing. Fails with "cannot act as {account}: {system text}".
  virtual Result<ActingAsPlayer> act() const = 0;

  // The player's Documents and local app data folders.
  virtual std::optional<std::filesystem::path> documents_dir() const = 0;
  virtual std::optional<std::filesystem::path> local_app_data_dir() const = 0;

  // The token the game is started with (a Windows handle, valid while the
  // account is), or 0: the launcher's own.
  virtual std::intptr_t game_token() const = 0;

 protected:
  PlayerAccount() = default;
  PlayerAccount(const PlayerAccount&) = default;
  PlayerAccount& operator=(const PlayerAccount&) = default;
};

// The game's settings folder under the player's Documents: "My Games\Tessaryn".
std::optional<std::filesystem::path> game_documents_dir(const PlayerAccount& account);

// Looks for the desktop's user and chooses (platform file). Windows: the
// shell's token; the call blocks briefly and logs nothing. Linux: the
// launcher's own account, with the XDG folders.
std::shared_ptr<const PlayerAccount> find_player_account();

}  // namespace corvessa
