#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "log/console_output.hpp"

namespace corvessa::console_output {

void append(std::string& bytes, std::string_view text) { bytes.append(text); }

std::optional<std::size_t> write_some(const std::optional<std::intptr_t>& output, std::string_view bytes,
                                      std::chrono::milliseconds step) {
  const int fd = output ? static_cast<int>(*output) : STDOUT_FILENO;
  // Waiting in poll() rather than in write() keeps the wait breakable: a
  // pipe that polls writable takes PIPE_BUF bytes without blocking.
  pollfd ready{fd, POLLOUT, 0};
  const int polled = ::poll(&ready, 1, static_cast<int>(step.count()));
  if (polled < 0) return errno == EINTR ? std::optional<std::size_t>(0) : std::nullopt;
  if (polled == 0) return 0;
  if ((ready.revents & (POLLERR | POLLNVAL)) != 0) return std::nullopt;
  const std::size_t chunk = std::min<std::size_t>(bytes.size(), PIPE_BUF);
  const ssize_t n = ::write(fd, bytes.data(), chunk);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
  // Closed (EPIPE, where SIGPIPE is ignored) or otherwise unusable.
  if (n <= 0) return std::nullopt;
  return static_cast<std::size_t>(n);
}

std::intptr_t this_thread() { return 0; }
void release(std::intptr_t) {}
void interrupt(std::intptr_t) {}

}  // namespace corvessa::console_output
