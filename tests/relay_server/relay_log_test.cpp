// The relay's log against consoles that keep up, stall or have gone, and a
// file on a full disk. The console is a pipe the test holds the other end of.
#include "relay_server/core/relay_log.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "support/scratch_folder.hpp"

namespace corvessa::relay_core {
namespace {

using namespace std::chrono_literals;
using testing::read_text;

class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read_ = fds[0];
      write_ = fds[1];
    }
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  int read_end() const { return read_; }
  int write_end() const { return write_; }
  void close_read() {
    if (read_ >= 0) ::close(read_);
    read_ = -1;
  }
  void close_write() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }
  // Everything until every writer has gone.
  std::string read_all() {
    std::string text;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(read_, buffer, sizeof buffer);
      if (n <= 0) return text;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

std::string numbered_lines(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Runs `work` on a thread of its own and says whether it finished in time;
// `unblock` is called first if it did not, so the thread can be joined.
template <class Work, class Unblock>
bool finishes_in_time(Work work, Unblock unblock, std::chrono::seconds limit = 30s) {
  auto done = std::async(std::launch::async, work);
  if (done.wait_for(limit) == std::future_status::ready) return true;
  unblock();
  done.wait();
  return false;
}

TEST(RelayLog, EveryLineReachesTheConsoleAndTheFileWholeAndInOrder) {
  testing::ScratchFolder folder;
  const auto path = folder.path() / "relay.log";
  Pipe console;
  {
    RelayLogSettings settings;
    settings.console = console.write_end();
    auto log = RelayLog::open(path, settings);
    ASSERT_TRUE(log.ok()) << log.error();
    for (int i = 0; i < 200; ++i) (*log)->line("line " + std::to_string(i));
    EXPECT_EQ((*log)->drops().stdout_lines, 0u);
    EXPECT_EQ((*log)->drops().file_lines, 0u);
  }  // gone: everything queued has been written
  console.close_write();
  EXPECT_EQ(console.read_all(), numbered_lines(200));
  EXPECT_EQ(read_text(path), numbered_lines(200));
}

TEST(RelayLog, AConsoleNobodyReadsNeverHoldsUpTheLoggerAndEveryLineIsAccountedFor) {
  testing::ScratchFolder folder;
  const auto path = folder.path() / "relay.log";
  Pipe console;
  ::fcntl(console.write_end(), F_SETPIPE_SZ, 4096);  // one page: full after a few hundred lines
  RelayLogSettings settings;
  settings.console = console.write_end();
  settings.max_queued_lines = 64;
  settings.drain_limit = 300ms;
  auto opened = RelayLog::open(path, settings);
  ASSERT_TRUE(opened.ok()) << opened.error();
  RelayLog& log = **opened;
  constexpr int lines = 5000;

  // Far more lines than the pipe and the queue hold; nobody reads meanwhile.
  const bool logged = finishes_in_time(
      [&] {
        for (int i = 0; i < lines; ++i) log.line("line " + std::to_string(i));
      },
      [&] { console.read_all(); });
  EXPECT_TRUE(logged) << "a line waited for the console";
  EXPECT_GT(log.drops().stdout_lines, 0u);
  // The file is written at once and keeps every line, whatever the console does.
  EXPECT_EQ(read_text(path), numbered_lines(lines));
  EXPECT_EQ(log.drops().file_lines, 0u);

  // Finishing waits for the stalled console only as long as the drain limit.
  const bool finished = finishes_in_time([&] { log.finish(); }, [&] { console.read_all(); });
  EXPECT_TRUE(finished) << "the log waited for the console past its drain limit";
  // Every line either reached the console whole, in order, or was counted.
  console.close_write();
  const std::string shown = console.read_all();
  EXPECT_EQ(line_count(shown) + log.drops().stdout_lines, static_cast<std::uint64_t>(lines));
  EXPECT_TRUE(shown.empty() || shown.back() == '\n') << "a line cut short";
  EXPECT_EQ(shown.compare(0, shown.size(), numbered_lines(lines), 0, shown.size()), 0) << "not the first lines";
}

TEST(RelayLog, AConsoleWhoseReaderHasGoneCostsItsLinesAndNothingElse) {
  // As in the relay itself, so a write to the closed pipe fails instead of
  // ending the test program.
  ::signal(SIGPIPE, SIG_IGN);
  testing::ScratchFolder folder;
  const auto path = folder.path() / "relay.log";
  Pipe console;
  console.close_read();
  RelayLogSettings settings;
  settings.console = console.write_end();
  auto log = RelayLog::open(path, settings);
  ASSERT_TRUE(log.ok()) << log.error();
  for (int i = 0; i < 100; ++i) (*log)->line("line " + std::to_string(i));
  (*log)->finish();
  EXPECT_EQ((*log)->drops().stdout_lines, 100u);
  EXPECT_EQ(read_text(path), numbered_lines(100));
}

TEST(RelayLog, AFullDiskCostsTheFileItsLinesAndTheConsoleNothing) {
  Pipe console;
  RelayLogSettings settings;
  settings.console = console.write_end();
  // Every write to /dev/full fails as on a disk with no space left.
  auto log = RelayLog::open(std::filesystem::path("/dev/full"), settings);
  ASSERT_TRUE(log.ok()) << log.error();
  for (int i = 0; i < 10; ++i) (*log)->line("line " + std::to_string(i));
  (*log)->finish();
  EXPECT_EQ((*log)->drops().file_lines, 10u);
  EXPECT_EQ((*log)->drops().stdout_lines, 0u);
  console.close_write();
  EXPECT_EQ(console.read_all(), numbered_lines(10));
}

TEST(RelayLog, AFileThatCannotBeOpenedIsOneLine) {
  testing::ScratchFolder folder;
  const auto path = folder.path() / "no" / "such" / "relay.log";
  const auto log = RelayLog::open(path);
  ASSERT_FALSE(log.ok());
  EXPECT_EQ(log.error(), "cannot open log " + path.string() + ": No such file or directory");
}

// A restart keeps what the file held (the lines of a crash, say); after
// logrotate renames it, a reopen writes on in a fresh file at the same path;
// a path that cannot be opened again leaves the previous file in use.
TEST(RelayLog, TheFileIsAppendedToAndReopenedWhereItsPathPoints) {
  testing::ScratchFolder folder;
  const auto path = folder.path() / "relay.log";
  std::ofstream(path) << "before the crash\n";
  Pipe console;
  RelayLogSettings settings;
  settings.console = console.write_end();
  auto log = RelayLog::open(path, settings);
  ASSERT_TRUE(log.ok()) << log.error();
  (*log)->line("started again");
  EXPECT_EQ(read_text(path), "before the crash\nstarted again\n");

  std::filesystem::rename(path, folder.path() / "relay.log.1");
  (*log)->line("rotated, not yet reopened");
  ASSERT_TRUE((*log)->reopen().ok());
  (*log)->line("in the new file");
  EXPECT_EQ(read_text(folder.path() / "relay.log.1"), "before the crash\nstarted again\nrotated, not yet reopened\n");
  EXPECT_EQ(read_text(path), "in the new file\n");

  std::filesystem::rename(folder.path(), folder.path().string() + "-moved");
  const auto failed = (*log)->reopen();
  std::filesystem::rename(folder.path().string() + "-moved", folder.path());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "cannot reopen log " + path.string() + ": No such file or directory");
  (*log)->line("still here");
  EXPECT_EQ(read_text(path), "in the new file\nstill here\n");
  EXPECT_EQ((*log)->drops().file_lines, 0u);
}

TEST(RelayLog, WithoutAFileThereIsNothingToReopen) {
  Pipe console;
  RelayLogSettings settings;
  settings.console = console.write_end();
  auto log = RelayLog::open(std::nullopt, settings);
  ASSERT_TRUE(log.ok()) << log.error();
  EXPECT_TRUE((*log)->reopen().ok());
}

}  // namespace
}  // namespace corvessa::relay_core
