// Folders of the player's that the elevated launcher writes in, held open
// and checked for links on the way down.
//
// The launcher writes its log and the game's settings in folders the player
// owns, so any program of the player's could have replaced one of them by a
// junction or symbolic link to a folder of its choosing (Windows' own, say)
// before the launcher, with administrator rights, creates or replaces a
// file there. Acting as the player (system/player_account.hpp) takes the
// point out of that wherever Windows knows who the player is; this refuses
// the link itself, everywhere. A folder that merely has a reparse point of
// another kind (OneDrive's placeholders) is a plain folder here.
#pragma once

#include <filesystem>
#include <memory>

#include "common/result.hpp"

namespace corvessa {

// Opens `base`, then each folder of `below` (a relative path) under it in
// turn, creating the missing ones when `create`, and keeps them open while
// the result is kept. `base` is taken as it is (the player may have moved
// Documents anywhere, and can point the known folder elsewhere just as
// well); each folder below it must be that very folder, not a junction or
// symbolic link to another one. On Windows a held folder cannot be renamed
// or removed, so none can be swapped for a link while held; Linux only
// keeps them open.
// Fails with "{folder} is a junction or symbolic link; the launcher does not
// follow links in the player's folders", or "cannot open {folder}: {system
// text}".
Result<std::shared_ptr<const void>> hold_folders(const std::filesystem::path& base,
                                                 const std::filesystem::path& below, bool create);

}  // namespace corvessa
