// The log file on Windows: while the launcher writes it, the player may open,
// copy or delete it; and a log always starts empty.
#include <gtest/gtest.h>

#include <windows.h>

#include "log/log.hpp"
#include "support/scratch_folder.hpp"
#include "windows/support.hpp"

namespace corvessa {
namespace {

TEST(LogOnWindows, OthersMayReadWriteAndDeleteTheOpenFile) {
  const testing::ScratchFolder scratch;
  const auto path = scratch / "play.log";
  ::testing::internal::CaptureStdout();
  {
  auto log = Log::create(path);
  ASSERT_TRUE(log.ok()) << log.error();
  log->line("joined room 'r' as peer 0, virtual address 10.77.0.2");

  {
    // Read while the launcher holds it: the line is already there, LF only.
    const UniqueHandle reader(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(reader) << last_error_text();
    EXPECT_EQ(testing::read_to_end(reader.get()), "joined room 'r' as peer 0, virtual address 10.77.0.2\n");
  }
  {
    const UniqueHandle writer(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_TRUE(writer) << last_error_text();
  }
  // Deleting takes effect once the last handle goes; the log goes on
  // writing meanwhile without complaint.
  EXPECT_TRUE(::DeleteFileW(path.c_str())) << last_error_text();
  log->line("still logging");
  }
  finish_console_lines();
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(LogOnWindows, FailsWithTheSystemTextWhenTheFolderIsMissing) {
  const testing::ScratchFolder scratch;
  const auto log = Log::create(scratch / "no such folder" / "play.log");
  ASSERT_FALSE(log.ok());
  EXPECT_EQ(log.error(), win32_error_text(ERROR_PATH_NOT_FOUND));
}

}  // namespace
}  // namespace corvessa
