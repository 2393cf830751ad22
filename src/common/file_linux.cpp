#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

#include "common/file.hpp"
#include "common/unique_fd.hpp"

namespace corvessa {
namespace {

std::string system_text(int error) { return std::generic_category().message(error != 0 ? error : EIO); }

// A temporary file beside the target, deleted again unless it took the
// target's place.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // Created with O_EXCL under a fresh name, so nothing already there (a
  // link planted under a guessed name, say) is ever opened.
  int create(const std::filesystem::path& target) {
    std::random_device seed;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::filesystem::path candidate = target;
      candidate += ".corvessa-" + std::to_string(seed());
      const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        path_ = std::move(candidate);
        return fd;
      }
      if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
  }
  const std::filesystem::path& path() const { return path_; }
  // It has become the target: nothing left to delete.
  void release() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Makes the rename itself survive a power cut. A folder that cannot be
// synced (some network file systems) leaves the file written all the same.
void sync_folder(const std::filesystem::path& target) {
  const auto folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Writes `bytes` to a temporary file beside `target`, flushes it to the
// disk and moves it into place. `like` is the file whose owner and
// permissions the new one takes, when there is one.
Status write_into_place(const std::filesystem::path& target, std::string_view bytes, const struct stat* like,
                        bool replace) {
  TemporaryFile temporary;
  UniqueFd fd(temporary.create(target));
  if (fd.get() < 0) return fail(system_text(errno));
  if (like != nullptr) {
    // The launcher runs as root; a settings file that became root's would
    // lock the player (and the game) out of it.
    // Owner before mode: a change of owner clears the set-id bits.
    if ((like->st_uid != ::geteuid() || like->st_gid != ::getegid()) &&
        ::fchown(fd.get(), like->st_uid, like->st_gid) != 0 && errno != EPERM) {
      return fail(system_text(errno));
    }
    if (::fchmod(fd.get(), like->st_mode & 07777) != 0) return fail(system_text(errno));
  }
  if (const int error = write_all(fd.get(), bytes); error != 0) return fail(system_text(error));
  if (::fsync(fd.get()) != 0) return fail(system_text(errno));
  if (fd.close() != 0) return fail(system_text(errno));

  if (replace) {
    if (::rename(temporary.path().c_str(), target.c_str()) != 0) return fail(system_text(errno));
  } else if (::renameat2(AT_FDCWD, temporary.path().c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    // A file system that cannot rename without replacing can still link.
    if (errno != EINVAL) return fail(system_text(errno));
    if (::link(temporary.path().c_str(), target.c_str()) != 0) return fail(system_text(errno));
    ::unlink(temporary.path().c_str());
  }
  temporary.release();
  sync_folder(target);
  return {};
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(system_text(errno));
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return fail(system_text(errno));
  if (S_ISDIR(info.st_mode)) return fail(system_text(EISDIR));
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_text(errno));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

Status replace_file(const std::filesystem::path& path, std::string_view bytes) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) return fail(system_text(errno));
    return write_into_place(path, bytes, nullptr, true);
  }
  if (S_ISDIR(info.st_mode)) return fail(system_text(EISDIR));
  // Writing in place would have been refused; the rename must not get round
  // that (root passes this check, as it passed the open).
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return fail(system_text(errno));
  return write_into_place(path, bytes, &info, true);
}

Status copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto bytes = read_file(from);
  if (!bytes) return bytes.failure();
  struct stat info;
  if (::stat(from.c_str(), &info) != 0) return fail(system_text(errno));
  return write_into_place(to, *bytes, &info, false);
}

}  // namespace corvessa
