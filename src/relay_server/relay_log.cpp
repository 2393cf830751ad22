#include "relay_server/relay_log.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/text.hpp"

namespace corvessa {
namespace {

// A wait for the console is cut into steps this long, so the log notices
// when it is told to give up.
constexpr int CONSOLE_WAIT_STEP_MS = 100;

}  // namespace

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
    : settings_(settings), file_(file), writer_([this] { write_console(); }) {}

RelayLog::~RelayLog() {
  finish();
  if (file_ >= 0) ::close(file_);
}

void RelayLog::finish() {
  {
    const std::lock_guard guard(lock_);
    if (!give_up_at_) give_up_at_ = std::chrono::steady_clock::now() + settings_.drain_limit;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void RelayLog::line(std::string_view text) {
  if (file_ >= 0) write_file(text);
  {
    const std::lock_guard guard(lock_);
    if (give_up_at_ || queued_.size() >= settings_.max_queued_lines) {
      drops_.stdout_lines.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    queued_.emplace_back(text);
  }
  wake_.notify_one();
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

void RelayLog::write_console() {
  std::deque<std::string> batch;
  std::string bytes;
  std::vector<std::size_t> line_ends;
  for (;;) {
    {
      std::unique_lock guard(lock_);
      wake_.wait(guard, [&] { return !queued_.empty() || give_up_at_; });
      if (queued_.empty()) return;  // told to go, and nothing left to write
      if (give_up_at_ && std::chrono::steady_clock::now() >= *give_up_at_) {
        drops_.stdout_lines.fetch_add(queued_.size(), std::memory_order_relaxed);
        queued_.clear();
        return;
      }
      std::swap(batch, queued_);
    }
    // The whole batch in as few writes as the console takes.
    bytes.clear();
    line_ends.clear();
    for (const std::string& line : batch) {
      bytes.append(line).push_back('\n');
      line_ends.push_back(bytes.size());
    }
    batch.clear();
    const std::size_t written = write_all(bytes);
    const auto whole = static_cast<std::size_t>(
        std::upper_bound(line_ends.begin(), line_ends.end(), written) - line_ends.begin());
    if (whole < line_ends.size()) {
      drops_.stdout_lines.fetch_add(line_ends.size() - whole, std::memory_order_relaxed);
    }
  }
}

std::size_t RelayLog::write_all(std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    // Waiting in poll() rather than in write() keeps the wait breakable: a
    // pipe that polls writable takes at least PIPE_BUF bytes without blocking.
    pollfd ready{settings_.console, POLLOUT, 0};
    const int polled = ::poll(&ready, 1, CONSOLE_WAIT_STEP_MS);
    if (polled < 0 && errno != EINTR) return written;
    if (polled <= 0) {
      const std::lock_guard guard(lock_);
      if (give_up_at_ && std::chrono::steady_clock::now() >= *give_up_at_) return written;
      continue;
    }
    if ((ready.revents & (POLLERR | POLLNVAL)) != 0) return written;
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - written, PIPE_BUF);
    const ssize_t n = ::write(settings_.console, bytes.data() + written, chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Closed (EPIPE, with SIGPIPE ignored) or otherwise unusable.
    if (n <= 0) return written;
    written += static_cast<std::size_t>(n);
  }
  return written;
}

}  // namespace corvessa
