// The relay's log on its way out: every line to standard output and, with
// --log, to a file.
//
// Standard output is usually a pipe (a log collector, a `| tee`, a terminal),
// and a pipe whose reader stalls or goes away must neither hold up a network
// thread nor end the relay. So console lines wait in a bounded queue that a
// thread of the log's own writes out; a line that finds the queue full, or
// that the console refuses, is dropped and counted. The file is written at
// once by the thread that logs: a file does not stall the way a pipe does,
// and a full disk fails a write at once instead of blocking, so the file
// keeps every line the disk takes, even while the console drops lines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/result.hpp"
#include "relay_server/metrics.hpp"

namespace corvessa {

struct RelayLogSettings {
  // Where console lines go (standard output unless a test says otherwise).
  int console = 1;
  // Console lines that may wait at once; a reader that keeps up leaves the
  // queue nearly empty, so this only fills while the console is stalled.
  std::size_t max_queued_lines = 8192;
  // How long the log, when it goes, waits for a stalled console to take
  // what is still queued before giving it up (counted as dropped).
  std::chrono::milliseconds drain_limit{std::chrono::seconds(2)};
};

class RelayLog {
 public:
  // Opens `file` (creating or emptying it) when given, and starts the console
  // writer. Fails with "cannot open log {}: {}" and the system's reason.
  static Result<std::unique_ptr<RelayLog>> open(const std::optional<std::filesystem::path>& file,
                                                RelayLogSettings settings = {});

  // finish(), if that has not happened yet.
  ~RelayLog();
  RelayLog(const RelayLog&) = delete;
  RelayLog& operator=(const RelayLog&) = delete;

  // One line, without its line end. Any thread; never waits for the console.
  void line(std::string_view text);

  // Writes out what is still queued, waiting for a stalled console at most
  // the drain limit, and stops the console writer; lines logged afterwards
  // reach the file only. Idempotent; not from two threads at once.
  void finish();

  // Lines lost so far, by where they were going.
  const LogDropCounters& drops() const { return drops_; }

 private:
  RelayLog(int file, RelayLogSettings settings);
  void write_file(std::string_view text);
  void write_console();
  // Writes all of `bytes`, waiting for the console a little at a time so the
  // drain limit can end the wait; the bytes written.
  std::size_t write_all(std::string_view bytes);

  const RelayLogSettings settings_;
  LogDropCounters drops_;

  const int file_;  // -1 without --log
  std::mutex file_lock_;
  // The last file write stopped inside a line, which the next one must not
  // continue.
  bool file_line_open_ = false;

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::string> queued_;
  std::optional<std::chrono::steady_clock::time_point> give_up_at_;  // set by finish()
  std::thread writer_;  // last: it starts once everything above is ready
};

}  // namespace corvessa
