// Runs one step of a test in a child process, under limits the test must not
// put on itself: a file size limit (the nearest thing to a disk that fills up
// half way through a write) or another user. The step's outcome comes back
// through a pipe.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/result.hpp"

namespace corvessa::testing {

// Writes past `bytes` then fail with EFBIG ("File too large") instead of
// killing the process with SIGXFSZ.
inline void limit_file_size(rlim_t bytes) {
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{bytes, bytes};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(3);
}

// `prepare` runs first in the child (set its limits there), then `step`.
// Gives the step's outcome; a child that dies or cannot report fails the test.
inline Status in_child(const std::function<void()>& prepare, const std::function<Status()>& step) {
  int fds[2];
  if (::pipe(fds) != 0) return fail("test: no pipe");
  const pid_t pid = ::fork();
  if (pid < 0) return fail("test: no fork");
  if (pid == 0) {
    ::close(fds[0]);
    prepare();
    const Status outcome = step();
    const std::string report = outcome ? std::string("ok") : "failed:" + outcome.error();
    std::size_t sent = 0;
    while (sent < report.size()) {
      const ssize_t n = ::write(fds[1], report.data() + sent, report.size() - sent);
      if (n <= 0) std::_Exit(2);
      sent += static_cast<std::size_t>(n);
    }
    std::_Exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) report.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended with status " << status;
  if (report == "ok") return {};
  if (report.rfind("failed:", 0) == 0) return fail(report.substr(7));
  return fail("test: the child reported nothing");
}

}  // namespace corvessa::testing
