// The relay's log on its way out: every line to standard output and, with
// --log, to a file.
//
// Standard output is usually a pipe (a log collector, a `| tee`, a terminal),
// and a pipe whose reader stalls or goes away must neither hold up a network
// thread nor end the relay. So console lines go through the console writer
// the launcher's log uses too: a bounded queue that a thread of its own
// writes out; a line that finds the queue full, or that the console refuses,
// is dropped and counted. The file is written at once by the thread that
// logs: a file does not stall the way a pipe does, and a full disk fails a
// write at once instead of blocking, so the file keeps every line the disk
// takes, even while the console drops lines.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "log/console_writer.hpp"
#include "relay_server/core/metrics.hpp"

namespace corvessa::relay_core {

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
  // Opens `file` when given, creating it or appending to what is there: a
  // restart after a crash must not wipe the lines that tell of it. Fails
  // with "cannot open log {}: {}" and the system's reason.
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

  // Opens the file's path again and writes there from now on, for
  // logrotate, which has renamed the file the relay still holds. On failure
  // (the folder gone, say) the previous file stays in use and the error is
  // "cannot reopen log {}: {}". Nothing to do without a file. Any thread.
  Status reopen();

  // Lines lost so far, by where they were going.
  const LogDropCounters& drops() const { return drops_; }

 private:
  RelayLog(int file, std::optional<std::filesystem::path> path, RelayLogSettings settings);
  void write_file(std::string_view text);

  LogDropCounters drops_;

  const std::optional<std::filesystem::path> path_;
  std::mutex file_lock_;
  int file_;  // -1 without --log; under file_lock_ once serving
  // The last file write stopped inside a line, which the next one must not
  // continue.
  bool file_line_open_ = false;

  // Set by finish(): later lines go to the file only.
  std::atomic<bool> finished_{false};
  ConsoleWriter console_;  // last: it counts into drops_
};

}  // namespace corvessa::relay_core
