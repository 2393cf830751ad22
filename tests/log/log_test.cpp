#include "log/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/test_pipe.hpp"
#include "support/eventually.hpp"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The console's copy of the lines logged so far, once it has taken them.
std::string captured_console() {
  finish_console_lines();
  return ::testing::internal::GetCapturedStdout();
}

// Runs `work` on a thread of its own and says whether it finished within
// `limit`; `unblock` is called first if it did not, so it can be waited for.
template <class Work, class Unblock>
bool finishes_in_time(Work work, Unblock unblock, std::chrono::seconds limit) {
  auto done = std::async(std::launch::async, work);
  if (done.wait_for(limit) == std::future_status::ready) return true;
  unblock();
  done.wait();
  return false;
}


class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("corvessa-log-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                        "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path dir_;
};

TEST_F(LogTest, LinesGoToConsoleAndFileWithALineFeedOnly) {
  const auto path = dir_ / "play.log";
  ::testing::internal::CaptureStdout();
  {
    auto log = Log::create(path);
    ASSERT_TRUE(log.ok()) << log.error();
    log->line("connecting to relay ws://127.0.0.1:7710/");
    log->line("");
    log->line("two\nlines");
    log->line("Ünïcode ✓");
  }
  const std::string expected = "connecting to relay ws://127.0.0.1:7710/\n\ntwo\nlines\nÜnïcode ✓\n";
  EXPECT_EQ(captured_console(), expected);
  EXPECT_EQ(read(path), expected);
}

TEST_F(LogTest, OpeningAnExistingFileEmptiesIt) {
  const auto path = dir_ / "setup.log";
  ::testing::internal::CaptureStdout();
  {
    auto first = Log::create(path);
    ASSERT_TRUE(first.ok());
    first->line("first run, a longer line than the second");
  }
  {
    auto second = Log::create(path);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(read(path), "");
    second->line("second run");
  }
  captured_console();
  EXPECT_EQ(read(path), "second run\n");
}

TEST_F(LogTest, CopiesShareTheFile) {
  const auto path = dir_ / "shared.log";
  ::testing::internal::CaptureStdout();
  {
    auto log = Log::create(path);
    ASSERT_TRUE(log.ok());
    const Log copy = *log;
    log->line("from the original");
    copy.line("from the copy");
  }
  captured_console();
  EXPECT_EQ(read(path), "from the original\nfrom the copy\n");
}

// A relay that means harm can make a session log as fast as it sends: the
// file stops at its limit with one line that says so, and takes nothing
// after it, not even a line that would still fit; the console goes on.
TEST_F(LogTest, TheFileStopsAtItsLimitWithOneLineSayingSo) {
  const auto path = dir_ / "limited.log";
  // Seven 8-byte lines fill 56 of the 60 bytes; the eighth does not fit.
  constexpr std::uint64_t limit = 60;
  std::string console_expected;
  std::string file_expected;
  ::testing::internal::CaptureStdout();
  {
    auto log = Log::create(path, standard_console(), limit);
    ASSERT_TRUE(log.ok()) << log.error();
    for (int i = 0; i < 12; ++i) {
      const std::string line = "line " + std::string(i < 10 ? "0" : "") + std::to_string(i);
      log->line(line);
      console_expected += line + "\n";
      if (i < 7) file_expected += line + "\n";
      if (i == 7) console_expected += log_full_line(limit) + "\n";
    }
    log->line("x");
    console_expected += "x\n";
  }
  EXPECT_EQ(captured_console(), console_expected);
  EXPECT_EQ(read(path), file_expected + log_full_line(limit) + "\n");
  EXPECT_EQ(log_full_line(limit),
            "the log file has reached its limit of 60 bytes; the lines after this one are on the console only");
  EXPECT_EQ(log_full_line(MAX_LOG_FILE_BYTES),
            "the log file has reached its limit of 64 MiB; the lines after this one are on the console only");
}

TEST_F(LogTest, MissingFolderFailsWithTheSystemText) {
  const auto log = Log::create(dir_ / "no-such-folder" / "x.log");
  ASSERT_FALSE(log.ok());
  EXPECT_FALSE(log.error().empty());
  EXPECT_FALSE(fs::exists(dir_ / "no-such-folder"));
}

#ifndef _WIN32
TEST_F(LogTest, AFullDiskLeavesTheRunGoingWithTheConsoleCopy) {
  // /dev/full accepts the open and refuses every write with ENOSPC.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  auto log = Log::create("/dev/full");
  ASSERT_TRUE(log.ok()) << log.error();
  ::testing::internal::CaptureStdout();
  log->line("still shown");
  log->line("and again");
  EXPECT_EQ(captured_console(), "still shown\nand again\n");
}
#endif

TEST_F(LogTest, LinesFromSeveralThreadsStayWhole) {
  const auto path = dir_ / "threads.log";
  constexpr int threads = 4;
  constexpr int lines = 500;
  ::testing::internal::CaptureStdout();
  {
    auto log = Log::create(path);
    ASSERT_TRUE(log.ok());
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([log = *log, t] {
        for (int i = 0; i < lines; ++i) log.line("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(64, static_cast<char>('a' + t)));
      });
    }
    for (auto& w : workers) w.join();
  }
  captured_console();
  std::ifstream in(path);
  std::set<std::string> seen;
  std::string line;
  std::vector<int> next(threads, 0);
  while (std::getline(in, line)) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, threads);
    EXPECT_EQ(line, "thread " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(64, static_cast<char>('a' + t)));
    // Each thread's lines appear in the order it wrote them.
    EXPECT_EQ(i, next[t]);
    next[t] = i + 1;
    seen.insert(line);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * lines));
}

TEST_F(LogTest, AConsoleNobodyReadsNeverHoldsUpTheLogAndTheFileKeepsEveryLine) {
  const auto path = dir_ / "play.log";
  auto log = Log::create(path);
  ASSERT_TRUE(log.ok()) << log.error();
  // Standard output is a pipe that takes a few hundred lines, and nobody
  // reads it. More lines than it and the console's queue hold together.
  testing::TestPipe console(4096);
  constexpr int lines = 12000;
  const auto numbered = [](int i) { return "relay -> game   peer 1 6112->6112 len 20 | packet " + std::to_string(i); };
  bool logged = false;
  bool told = false;
  {
    testing::StandardOutputTo redirect(console.write_end());
    logged = finishes_in_time([&] { for (int i = 0; i < lines; ++i) log->line(numbered(i)); },
                              [&] { console.start_reading(); }, 20s);
    // The player looks at the console again.
    console.start_reading();
    told = testing::eventually(
        [&] { return console.text().find(" not shown on the console") != std::string::npos; }, 30s);
    log->line("stopped; removing adapter");
    finish_console_lines();
    redirect.restore();
  }
  const std::string shown = console.read_all();
  EXPECT_TRUE(logged) << "a log line waited for the console";
  EXPECT_TRUE(told) << "the console never said it lost lines";

  // The file has every line, in order.
  std::string all;
  for (int i = 0; i < lines; ++i) all += numbered(i) + "\n";
  EXPECT_EQ(read(path), all + "stopped; removing adapter\n");

  // The console: the lines in order, where lines are missing one line that
  // says how many, at that place, and the lines logged after that.
  auto seen = testing::console_lines(shown);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "stopped; removing adapter");
  seen.pop_back();
  const std::string prefix = numbered(0).substr(0, numbered(0).size() - 1);
  const auto account = testing::account_for(
      seen,
      [&](const std::string& line) -> std::optional<int> {
        if (!line.starts_with(prefix)) return std::nullopt;
        return std::stoi(line.substr(prefix.size()));
      },
      [](const std::string& line) -> std::optional<std::uint64_t> {
        const std::string_view notice = " log lines were not shown on the console";
        if (!line.ends_with(notice)) return std::nullopt;
        return std::stoull(line.substr(0, line.size() - notice.size()));
      });
  EXPECT_EQ(account.fault, "");
  EXPECT_EQ(account.next, lines);
  EXPECT_GT(account.notices, 0);
}

}  // namespace
}  // namespace corvessa
