#include "log/log.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace corvessa {
namespace {

namespace fs = std::filesystem;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("corvessa-log-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                        "-" + testing::UnitTest::GetInstance()->current_test_info()->name());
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
  testing::internal::CaptureStdout();
  {
    auto log = Log::create(path);
    ASSERT_TRUE(log.ok()) << log.error();
    log->line("connecting to relay ws://127.0.0.1:7710/");
    log->line("");
    log->line("two\nlines");
    log->line("Ünïcode ✓");
  }
  const std::string expected = "connecting to relay ws://127.0.0.1:7710/\n\ntwo\nlines\nÜnïcode ✓\n";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
  EXPECT_EQ(read(path), expected);
}

TEST_F(LogTest, OpeningAnExistingFileEmptiesIt) {
  const auto path = dir_ / "setup.log";
  testing::internal::CaptureStdout();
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
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(read(path), "second run\n");
}

TEST_F(LogTest, CopiesShareTheFile) {
  const auto path = dir_ / "shared.log";
  testing::internal::CaptureStdout();
  {
    auto log = Log::create(path);
    ASSERT_TRUE(log.ok());
    const Log copy = *log;
    log->line("from the original");
    copy.line("from the copy");
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(read(path), "from the original\nfrom the copy\n");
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
  testing::internal::CaptureStdout();
  log->line("still shown");
  log->line("and again");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "still shown\nand again\n");
}
#endif

TEST_F(LogTest, LinesFromSeveralThreadsStayWhole) {
  const auto path = dir_ / "threads.log";
  constexpr int threads = 4;
  constexpr int lines = 500;
  testing::internal::CaptureStdout();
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
  testing::internal::GetCapturedStdout();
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

}  // namespace
}  // namespace corvessa
