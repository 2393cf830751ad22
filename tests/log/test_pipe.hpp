// A pipe that stands for a console: the test holds the reading end and reads
// from it only when it wants the console to take lines again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvessa::testing {

class TestPipe {
 public:
  // `capacity`: what the pipe holds before a writer waits (as near to it as
  // the system allows).
  explicit TestPipe(std::size_t capacity = 64 * 1024);
  ~TestPipe();
  TestPipe(const TestPipe&) = delete;
  TestPipe& operator=(const TestPipe&) = delete;

  // A descriptor (Linux) or handle (Windows), as ConsoleSettings::output takes it.
  std::intptr_t write_end() const;
  void close_write();
  // The reader goes away: writes fail from now on.
  void close_read();

  // From now on a thread reads everything that arrives, until every writer
  // has gone. Idempotent.
  void start_reading();
  // What the reading thread has read so far.
  std::string text() const;
  // Closes the test's writing end, reads to the end and gives everything.
  std::string read_all();

 private:
  // Blocks until something arrives; false at the end.
  bool read_some(std::string& into);

  std::intptr_t read_ = -1;
  std::intptr_t write_ = -1;
  mutable std::mutex lock_;
  std::string text_;
  std::thread reader_;
};

// Points the process's standard output at `output` while it lives.
class StandardOutputTo {
 public:
  explicit StandardOutputTo(std::intptr_t output);
  ~StandardOutputTo() { restore(); }
  StandardOutputTo(const StandardOutputTo&) = delete;
  StandardOutputTo& operator=(const StandardOutputTo&) = delete;
  void restore();

 private:
  std::intptr_t saved_ = -1;
};

// `text` as the console gets it (CR LF line ends on Windows).
std::string console_bytes(std::string_view text);

// The console's lines, without their line ends (either kind).
inline std::vector<std::string> console_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// What a console that lost lines showed of lines numbered 0, 1, ...
struct ConsoleAccount {
  int next = 0;             // the number the next line would have had
  std::uint64_t told = 0;   // lines the notices said were lost
  int notices = 0;
  std::string fault;        // what was out of place, if anything
};

// Goes through `lines`: each is either a numbered line (`number_of` gives
// its number) or a notice (`told_by` gives the count it tells). Numbered
// lines must come in order, and wherever lines are missing a notice must
// stand, telling exactly how many.
template <class NumberOf, class ToldBy>
ConsoleAccount account_for(const std::vector<std::string>& lines, NumberOf number_of, ToldBy told_by) {
  ConsoleAccount account;
  for (const std::string& line : lines) {
    if (const std::optional<std::uint64_t> told = told_by(line)) {
      account.next += static_cast<int>(*told);
      account.told += *told;
      ++account.notices;
    } else if (const std::optional<int> number = number_of(line); number && *number == account.next) {
      ++account.next;
    } else {
      account.fault = "out of place: \"" + line + "\" where line " + std::to_string(account.next) + " was due";
      return account;
    }
  }
  return account;
}

}  // namespace corvessa::testing
