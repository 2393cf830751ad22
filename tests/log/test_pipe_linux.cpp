/*
 * Backs the test pipe with Linux descriptors, and redirects standard output by duplicating
 * descriptors over it.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "log/test_pipe.hpp"

namespace corvessa::testing {

TestPipe::TestPipe(std::size_t capacity) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  read_ = fds[0];
  write_ = fds[1];
  ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(capacity));
}

void TestPipe::close_write() {
  if (write_ >= 0) ::close(static_cast<int>(write_));
  write_ = -1;
}

void TestPipe::close_read() {
  if (read_ >= 0) ::close(static_cast<int>(read_));
  read_ = -1;
}

bool TestPipe::read_some(std::string& into) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(read_), buffer, sizeof buffer);
    // A signal can interrupt the read before any byte arrives; without the retry that would pass
    // for the end.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
}

StandardOutputTo::StandardOutputTo(std::intptr_t output) {
  // Text still buffered in stdio belongs to the old output, so it goes out before the descriptor
  // changes target.
  std::fflush(stdout);
  saved_ = ::dup(STDOUT_FILENO);
  ::dup2(static_cast<int>(output), STDOUT_FILENO);
}

void StandardOutputTo::restore() {
  // Negative means already restored, so the destructor does nothing after an explicit restore().
  if (saved_ < 0) return;
  ::dup2(static_cast<int>(saved_), STDOUT_FILENO);
  ::close(static_cast<int>(saved_));
  saved_ = -1;
}

std::string console_bytes(std::string_view text) { return std::string(text); }

}  // namespace corvessa::testing
