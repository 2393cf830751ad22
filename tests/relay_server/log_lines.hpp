// The lines an in-process relay logs, kept for the test to look through.
// The relay logs from its own threads, so every look takes the lock, and a
// look for a line waits a while: a line can follow a moment after the
// client has seen what it is about.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/eventually.hpp"

namespace corvessa::testing {

class LogLines {
 public:
  // What RelayServer::start takes for its log; `this` must outlive the relay.
  auto sink() {
    return [this](std::string_view line) {
      const std::lock_guard guard(lock_);
      lines_.emplace_back(line);
    };
  }

  // Waits up to five seconds for a line that `matches`.
  template <class Matches>
  bool logged_where(Matches matches) {
    return eventually(
        [&] {
          const std::lock_guard guard(lock_);
          return std::find_if(lines_.begin(), lines_.end(), matches) != lines_.end();
        },
        std::chrono::seconds(5));
  }

  bool logged(const std::string& line) {
    return logged_where([&](const std::string& logged_line) { return logged_line == line; });
  }

  bool logged_starting(const std::string& start) {
    return logged_where([&](const std::string& logged_line) { return logged_line.starts_with(start); });
  }

  // Every line so far, for a failure message.
  std::string text() {
    const std::lock_guard guard(lock_);
    std::string text;
    for (const auto& line : lines_) text += line + "\n";
    return text;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

}  // namespace corvessa::testing
