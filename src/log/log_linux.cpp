/*
 * Holds the log file as a raw descriptor that open() creates or empties, write() feeds without
 * buffering and the destructor closes.
 */
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "log/log_file.hpp"

namespace corvessa {

Result<std::shared_ptr<Log::File>> Log::File::open(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor out of programs started through exec.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(std::strerror(errno));
  return std::shared_ptr<File>(new File(fd));
}

Log::File::~File() { ::close(static_cast<int>(handle_)); }

void Log::File::write(std::string_view bytes) {
  const int fd = static_cast<int>(handle_);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // disk full or handle gone bad: the console copy stands
    // A short write, say 4 of 10 bytes, leaves 6 for the next pass.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace corvessa
