// The shipped corvessa-launcher.exe as a player's console starts it, under
// Wine: exit statuses, and which text lands on which stream.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <fstream>
#include <iterator>

#include "entry/entry.hpp"
#include "system/process.hpp"
#include "support/scratch_folder.hpp"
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

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string path_text(const std::filesystem::path& path) { return narrow(path.wstring()); }

TEST(LauncherExe, ReportsCommandFailuresOnTheFailureLine) {
  const testing::ScratchFolder scratch;
  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{"remove", "stray"}, "unexpected argument stray"},
      {{"play", "--room", "r"}, "--log is required"},
      // The log is opened first; a folder that is not there is the system's
      // own complaint.
      {{"play", "--log", path_text(scratch / "no such folder" / "play.log")}, win32_error_text(ERROR_PATH_NOT_FOUND)},
  };
  for (const auto& c : cases) {
    const auto result = run_process(launcher(), c.arguments);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->exit_code, 1) << c.message;
    EXPECT_EQ(result->out, "") << c.message;
    EXPECT_EQ(result->err, console_text("corvessa-launcher failed: " + c.message + "\n"));
  }
}

// `play` against a loopback port nothing listens on.
struct UnreachableRelayRun {
  std::string relay;
  Result<ProcessOutput> result;
  std::string log;
};

UnreachableRelayRun play_with_unreachable_relay(const testing::ScratchFolder& scratch) {
  const std::uint16_t port = testing::closed_port();
  if (port == 0) return {"", fail("no free loopback port"), ""};
  const std::string relay = "ws://127.0.0.1:" + std::to_string(port) + "/";
  const auto log = scratch / "play.log";
  auto result = run_process(launcher(), {"play", "--wintun", path_text(scratch / "wintun.dll"), "--relay", relay,
                                         "--room", "r", "--name", "n", "--log", path_text(log)});
  return {relay, std::move(result), read_text(log)};
}

TEST(LauncherExe, PlayWithAnUnreachableRelayLogsTheFailureAndEndsWithStatusOne) {
  const testing::ScratchFolder scratch;
  const auto run = play_with_unreachable_relay(scratch);
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.result->exit_code, 1);

  // The relay client's own text, the same on the failure line and in the log.
  const std::string& err = run.result->err;
  const std::string prefix = "corvessa-launcher failed: ";
  ASSERT_TRUE(err.starts_with(prefix)) << err;
  ASSERT_TRUE(err.ends_with("\r\n")) << err;
  const std::string message = err.substr(prefix.size(), err.size() - prefix.size() - 2);
  EXPECT_TRUE(message.starts_with("IO error: ")) << message;
  EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << message;

  const std::string lines = "connecting to relay " + run.relay + "\nFAILED: " + message + "\n";
  EXPECT_EQ(run.log, lines);
  EXPECT_EQ(run.result->out, console_text(lines));
}

// Boost fetches Windows' messages itself, in the ANSI code page unless told
// otherwise; the relay client's text must reach a French player intact.
TEST(LauncherExe, ReportsARefusedRelayToAFrenchPlayer) {
  if (!testing::french_run()) GTEST_SKIP() << "runs in the French-locale entry of CTest";
  const testing::ScratchFolder scratch;
  const auto run = play_with_unreachable_relay(scratch);
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.result->exit_code, 1);
  EXPECT_EQ(run.result->err, console_text("corvessa-launcher failed: IO error: Connexion refusée\n"));
  EXPECT_EQ(run.log, "connecting to relay " + run.relay + "\nFAILED: IO error: Connexion refusée\n");
}

TEST(LauncherExe, AdapterTestRefusesATemplateOfTheWrongSize) {
  const testing::ScratchFolder scratch;
  for (const std::size_t size : {431u, 433u}) {
    const auto template_file = scratch / ("announce-" + std::to_string(size) + ".bin");
    std::ofstream(template_file, std::ios::binary) << std::string(size, '\x5a');
    const auto log = scratch / "adapter-test.log";
    const auto result = run_process(launcher(), {"adapter-test", "--wintun", path_text(scratch / "wintun.dll"),
                                                 "--announce", path_text(template_file), "--log", path_text(log)});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->exit_code, 1) << size;
    EXPECT_EQ(result->err, console_text("corvessa-launcher failed: template is not a 432-byte announcement\n")) << size;
    // Refused before any adapter: nothing was loaded.
    const std::string text = read_text(log);
    EXPECT_TRUE(text.ends_with("FAILED: template is not a 432-byte announcement\n")) << text;
    EXPECT_EQ(text.find("loading "), std::string::npos) << text;
    EXPECT_EQ(result->out, console_text(text)) << size;
  }
}

}  // namespace
}  // namespace corvessa
