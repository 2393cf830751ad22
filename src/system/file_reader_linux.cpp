/*
 * Reads files through POSIX descriptors, repeating calls that a signal interrupts and handing
 * other failures back as errno codes.
 */
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "system/file_reader.hpp"

namespace corvessa {

FileReader FileReader::open(const std::filesystem::path& path, std::error_code& error) {
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor from leaking into programs this process executes.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error.assign(errno, std::generic_category());
    return FileReader(closed);
  }
  error.clear();
  return FileReader(fd);
}

FileReader::~FileReader() {
  // A moved-from reader holds `closed`, so only the new owner closes the descriptor.
  if (handle_ != closed) ::close(static_cast<int>(handle_));
}

std::size_t FileReader::read(std::span<unsigned char> buffer, std::error_code& error) {
  if (handle_ == closed) {
    error = std::make_error_code(std::errc::bad_file_descriptor);
    return 0;
  }
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), buffer.data(), buffer.size());
    if (n >= 0) {
      error.clear();
      // May be short of the buffer; an empty buffer also gives 0, just like the file's end.
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      // A folder opens fine on Linux and fails here with EISDIR.
      error.assign(errno, std::generic_category());
      return 0;
    }
  }
}

}  // namespace corvessa
