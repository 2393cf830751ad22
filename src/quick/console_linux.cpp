#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "quick/quick_flow.hpp"

namespace corvessa {

Result<std::optional<std::string>> console_read_line() {
  // Byte by byte, so nothing after the line end is taken from a shared stdin.
  std::string line;
  bool any = false;
  for (;;) {
    char c;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    if (n == 0) break;
    any = true;
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!any) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(line));
}

}  // namespace corvessa
