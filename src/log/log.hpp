// The line log every command writes: each line goes to standard output and to
// the command's log file, with nothing added but a line feed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "common/result.hpp"
#include "log/console_writer.hpp"

namespace corvessa {

// The most lines one log file takes. A relay that means harm can send names
// and errors as fast as the connection goes; the log must not fill the
// player's disk with them, while a real session of many hours stays far
// below it.
inline constexpr std::uint64_t MAX_LOG_FILE_BYTES = std::uint64_t{64} << 20;

class Log {
 public:
  // Opens `path` for writing, creating it or emptying it. Other processes may
  // read, write and delete the file while it is open. No folder is created.
  // Its lines go to the process's standard output (standard_console()), or
  // to `console`. Fails with the system's error text.
  static Result<Log> create(const std::filesystem::path& path);
  static Result<Log> create(const std::filesystem::path& path, std::shared_ptr<ConsoleWriter> console);
  // The same with a limit of its own (tests) in place of MAX_LOG_FILE_BYTES.
  static Result<Log> create(const std::filesystem::path& path, std::shared_ptr<ConsoleWriter> console,
                            std::uint64_t max_file_bytes);

  // Queues text + "\n" for the console, which never makes the caller wait
  // (see ConsoleWriter: a console that does not keep up loses lines, and
  // says how many once it takes lines again), then writes it under the
  // file's lock straight to the file, so the file has every line, in the
  // order of the calls. A failed file write is dropped silently. The first
  // line that would take the file beyond its limit is not written to it;
  // log_full_line() is, in its place and on the console too, and the file
  // takes nothing more (the console goes on). Safe to call from any thread.
  void line(std::string_view text) const;

  // Copies share the same file; it is closed when the last copy goes.
 private:
  class File;
  Log(std::shared_ptr<File> file, std::shared_ptr<ConsoleWriter> console, std::uint64_t max_file_bytes)
      : file_(std::move(file)), console_(std::move(console)), max_file_bytes_(max_file_bytes) {}
  std::shared_ptr<File> file_;
  std::shared_ptr<ConsoleWriter> console_;
  std::uint64_t max_file_bytes_;
};

// The line that ends a log file that reached `max_file_bytes`: "the log
// file has reached its limit of 64 MiB; the lines after this one are on the
// console only" (a limit that is no whole number of MiB in bytes).
std::string log_full_line(std::uint64_t max_file_bytes);

// How the launcher's console lines go: the notice that tells how many lines
// a stalled console lost, and the queue's bounds. Standard output unless
// `output` is set (tests give a pipe of theirs).
ConsoleSettings log_console_settings();

// The writer of every log's console lines: standard output, shared by the
// whole process, started with the first line.
const std::shared_ptr<ConsoleWriter>& standard_console();

// Writes text to standard output without a line end, after every log line
// queued before it, and returns once it is there: the default mode's prompts
// and closing line.
void console_write(std::string_view text);

// Gives the console at most two seconds to show the log lines still queued.
// The entry calls it when a command returns, so that a command's last lines
// come before the failure line on standard error, and a console nobody reads
// cannot keep the process from ending. A later line starts the writer again.
void finish_console_lines();

}  // namespace corvessa
