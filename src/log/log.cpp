#include "log/log.hpp"

#include <mutex>
#include <string>

#include "log/log_file.hpp"

namespace corvessa {

std::string log_full_line(std::uint64_t max_file_bytes) {
  constexpr std::uint64_t MIB = std::uint64_t{1} << 20;
  const std::string limit = max_file_bytes % MIB == 0 && max_file_bytes != 0
                                ? std::to_string(max_file_bytes / MIB) + " MiB"
                                : std::to_string(max_file_bytes) + " bytes";
  return "the log file has reached its limit of " + limit + "; the lines after this one are on the console only";
}

ConsoleSettings log_console_settings() {
  ConsoleSettings settings;
  settings.lost_notice = [](std::uint64_t lost) {
    return lost == 1 ? std::string("1 log line was not shown on the console")
                     : std::to_string(lost) + " log lines were not shown on the console";
  };
  return settings;
}

const std::shared_ptr<ConsoleWriter>& standard_console() {
  static const auto console = std::make_shared<ConsoleWriter>(log_console_settings());
  return console;
}

void console_write(std::string_view text) { standard_console()->write_now(text); }

void finish_console_lines() { standard_console()->finish(); }

Result<Log> Log::create(const std::filesystem::path& path) { return create(path, standard_console()); }

Result<Log> Log::create(const std::filesystem::path& path, std::shared_ptr<ConsoleWriter> console) {
  return create(path, std::move(console), MAX_LOG_FILE_BYTES);
}

Result<Log> Log::create(const std::filesystem::path& path, std::shared_ptr<ConsoleWriter> console,
                        std::uint64_t max_file_bytes) {
  auto file = File::open(path);
  if (!file) return file.failure();
  (*file)->room = max_file_bytes;
  return Log(std::move(file.value()), std::move(console), max_file_bytes);
}

void Log::line(std::string_view text) const {
  // Queued for the console before the file lock is taken: the queue has a
  // lock of its own, and no lock is held while another is taken.
  console_->line(text);
  std::unique_lock guard(file_->lock());
  if (file_->full) return;
  // The line feed counts too: the limit is the file's size.
  if (text.size() < file_->room) {
    file_->room -= text.size() + 1;
    // Two writes, text then line feed, with no buffer of our own in
    // between: the line is in the file when this returns.
    file_->write(text);
    file_->write("\n");
    return;
  }
  // The line that says why the file ends here comes on top of the limit, so
  // that it is there whatever the lines before it were.
  file_->full = true;
  const std::string full = log_full_line(max_file_bytes_);
  file_->write(full);
  file_->write("\n");
  guard.unlock();
  console_->line(full);
}

}  // namespace corvessa
