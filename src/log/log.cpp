#include "log/log.hpp"

#include <mutex>
#include <string>

#include "log/log_file.hpp"

namespace corvessa {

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
  auto file = File::open(path);
  if (!file) return file.failure();
  return Log(std::move(file.value()), std::move(console));
}

void Log::line(std::string_view text) const {
  // Queued for the console before the file lock is taken: the queue has a
  // lock of its own, and no lock is held while another is taken.
  console_->line(text);
  const std::lock_guard guard(file_->lock());
  // Two writes, text then line feed, with no buffer of our own in between:
  // the line is in the file when this returns.
  file_->write(text);
  file_->write("\n");
}

}  // namespace corvessa
