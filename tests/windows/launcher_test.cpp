// The shipped corvessa-launcher.exe as a player's console starts it, under
// Wine: exit statuses, and which text lands on which stream.
#include <gtest/gtest.h>

#include "entry/entry.hpp"
#include "system/process.hpp"
#include "windows/support.hpp"

#ifndef CORVESSA_LAUNCHER_UNIX_PATH
#error "CORVESSA_LAUNCHER_UNIX_PATH names the launcher the tests start"
#endif

namespace corvessa {
namespace {

std::filesystem::path launcher() { return testing::from_unix_path(CORVESSA_LAUNCHER_UNIX_PATH); }

// The C runtime writes the console streams in text mode: each line feed
// reaches the pipe as CR LF, as it reaches a player's console.
std::string console_text(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

TEST(LauncherExe, ShowsTheUsageOnStandardErrorWithStatusTwo) {
  const std::string usage = console_text(std::string(usage_text) + "\n");
  for (const std::string word : {"--help", "-h", "help", "PLAY", "nonsense"}) {
    const auto result = run_process(launcher(), {word});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->exit_code, 2) << word;
    EXPECT_EQ(result->out, "") << word;
    EXPECT_EQ(result->err, usage) << word;
  }
}

TEST(LauncherExe, ReportsAnOptionErrorOnTheFailureLine) {
  const auto result = run_process(launcher(), {"remove", "stray"});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->exit_code, 1);
  EXPECT_EQ(result->out, "");
  EXPECT_EQ(result->err, console_text("corvessa-launcher failed: unexpected argument stray\n"));
}

}  // namespace
}  // namespace corvessa
