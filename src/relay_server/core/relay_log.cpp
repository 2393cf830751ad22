#include "relay_server/core/relay_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/text.hpp"

namespace corvessa::relay_core {

namespace {

// O_APPEND: every write lands at the end, whoever else appends too.
int open_for_appending(const std::filesystem::path& file) {
  return ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

}  // namespace

Result<std::unique_ptr<RelayLog>> RelayLog::open(const std::optional<std::filesystem::path>& file,
                                                 RelayLogSettings settings) {
  int fd = -1;
  if (file) {
    fd = open_for_appending(*file);
    if (fd < 0) return fail("cannot open log " + path_to_utf8(*file) + ": " + std::strerror(errno));
  }
  return std::unique_ptr<RelayLog>(new RelayLog(fd, file, settings));
}

Status RelayLog::reopen() {
  if (!path_) return {};
  const int fd = open_for_appending(*path_);
  if (fd < 0) return fail("cannot reopen log " + path_to_utf8(*path_) + ": " + std::strerror(errno));
  const std::lock_guard guard(file_lock_);
  ::close(file_);
  file_ = fd;
  // A line cut short belonged to the old file; the new one starts clean.
  file_line_open_ = false;
  return {};
}

RelayLog::RelayLog(int file, std::optional<std::filesystem::path> path, RelayLogSettings settings)
    : path_(std::move(path)),
      file_(file),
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
  if (path_) write_file(text);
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
