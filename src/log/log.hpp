// The line log every command writes: each line goes to standard output and to
// the command's log file, with nothing added but a line feed.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "common/result.hpp"

namespace corvessa {

class Log {
 public:
  // Opens `path` for writing, creating it or emptying it. Other processes may
  // read, write and delete the file while it is open. No folder is created.
  // Fails with the system's error text.
  static Result<Log> create(const std::filesystem::path& path);

  // Writes text + "\n" to standard output (whole, flushed), then under the
  // file's lock straight to the file. A failed file write is dropped silently.
  // Safe to call from any thread.
  void line(std::string_view text) const;

  // Copies share the same file; it is closed when the last copy goes.
 private:
  class File;
  explicit Log(std::shared_ptr<File> file) : file_(std::move(file)) {}
  std::shared_ptr<File> file_;
};

// Writes text + "\n" to standard output as one whole, flushed line, serialised
// with every other console line of the process. Used by Log::line and by the
// prompts of the default mode.
void console_line(std::string_view text);

// Writes text to standard output without a line end and flushes it.
void console_write(std::string_view text);

}  // namespace corvessa
