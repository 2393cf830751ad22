/*
 * Opens a base folder and then each folder of a path below it, and returns the whole chain of
 * descriptors as one opaque shared pointer. They stay open until the last copy of that pointer
 * goes; an early failure return closes those opened so far.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/held_folders.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"

namespace corvessa {

Result<std::shared_ptr<const void>> hold_folders(const std::filesystem::path& base,
                                                 const std::filesystem::path& below, bool create) {
  auto held = std::make_shared<std::vector<UniqueFd>>();
  held->emplace_back(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!held->back()) return fail("cannot open " + path_to_utf8(base) + ": " + std::strerror(errno));
  std::filesystem::path reached = base;
  for (const auto& part : below) {
    reached /= part;
    const int parent = held->back().get();
    // EEXIST also covers a file or link of that name, which the open below then refuses.
    if (create && ::mkdirat(parent, part.c_str(), 0755) != 0 && errno != EEXIST) {
      return fail("cannot create " + path_to_utf8(reached) + ": " + std::strerror(errno));
    }
    // Each folder is opened from the one held before it, and a link is
    // refused where it stands rather than followed.
    UniqueFd folder(::openat(parent, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
      // Saved first because fstatat may overwrite errno, and the message must tell why the open
      // failed.
      const int error = errno;
      struct stat status{};
      if (::fstatat(parent, part.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode)) {
        return fail(path_to_utf8(reached) +
                    " is a junction or symbolic link; the launcher does not follow links in the player's folders");
      }
      return fail("cannot open " + path_to_utf8(reached) + ": " + std::strerror(error));
    }
    held->push_back(std::move(folder));
  }
  return std::shared_ptr<const void>(std::move(held));
}

}  // namespace corvessa
