#include "log/log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

#include "log/log_file.hpp"

namespace corvessa {
namespace {

std::mutex& console_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

void console_line(std::string_view text) {
  const std::lock_guard guard(console_lock());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void console_write(std::string_view text) {
  const std::lock_guard guard(console_lock());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

Result<Log> Log::create(const std::filesystem::path& path) {
  auto file = File::open(path);
  if (!file) return file.failure();
  return Log(std::move(file.value()));
}

void Log::line(std::string_view text) const {
  // The console copy is written before the file lock is taken, so a slow
  // console never holds up another thread's file write.
  console_line(text);
  const std::lock_guard guard(file_->lock());
  // Two writes, text then line feed, with no buffer of our own in between:
  // the line is in the file when this returns.
  file_->write(text);
  file_->write("\n");
}

}  // namespace corvessa
