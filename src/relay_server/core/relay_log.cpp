#include "relay_server/core/relay_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/text.hpp"

namespace corvessa::relay_core {

Result<std::unique_ptr<RelayLog>> RelayLog::open(const std::optional<std::filesystem::path>& file,
                                                 RelayLogSettings settings) {
  int fd = -1;
  if (file) {
    fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail("cannot open log " + path_to_utf8(*file) + ": " + std::strerror(errno));
  }
  return std::unique_ptr<RelayLog>(new RelayLog(fd, settings));
}

RelayLog::RelayLog(int file, RelayLogSettings settings)
    : file_(file),
      console_(ConsoleSettings{.output = settings.console,
                               .max_queued_lines = settings.max_queued_lines,
                               .drain_limit = settings.drain_limit,
                               .lost_notice = {},
                               .lost_counter = &drops_.stdout_lines}) {}

RelayLog::~RelayLog() {
  finish();
  if (file_ >= 0) ::close(file_);
}

void RelayLog::finish() {
  finished_ = true;
  console_.finish();
}

void RelayLog::line(std::string_view text) {
  if (file_ >= 0) write_file(text);
  if (finished_) {
    drops_.stdout_lines.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  console_.line(text);
}

void RelayLog::write_file(std::string_view text) {
  // One write per line, so lines of different threads never mix.
  std::string bytes;
  bytes.reserve(text.size() + 2);
  const std::lock_guard guard(file_lock_);
  if (file_line_open_) bytes.push_back('\n');
  bytes.append(text);
  bytes.push_back('\n');
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(file_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A full disk, most likely. The line is lost to the file (the console
      // may still have it); if part of it got in, the next line starts afresh.
      file_line_open_ = rest.size() < bytes.size();
      drops_.file_lines.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  file_line_open_ = false;
}

}  // namespace corvessa::relay_core
