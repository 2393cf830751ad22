// The setup and remove commands as the entry point calls them: option
// handling, the log they leave and the failure they return. Only paths that
// need no PowerShell and no installed game are driven here.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "log/log.hpp"
#include "setup/setup.hpp"
#include "system/system.hpp"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using testing::read_text;

class SetupCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("corvessa-setup-command-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
            "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    log_ = (dir_ / "setup.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs setup with its log lines kept off the test's own output.
  Status setup(const std::vector<std::string>& args) {
    ::testing::internal::CaptureStdout();
    Status outcome = setup_command(args);
    finish_console_lines();  // as the entry does when a command returns
    console_ = ::testing::internal::GetCapturedStdout();
    return outcome;
  }

  fs::path dir_;
  std::string log_;
  std::string console_;
};

TEST_F(SetupCommand, OptionErrors) {
  const struct {
    std::vector<std::string> args;
    std::string error;
    bool log_created;
  } cases[] = {
      {{}, "--log is required", false},
      {{"--log"}, "--log needs a value", false},
      {{"--resolution", "800x600"}, "--log is required", false},
      {{"stray", "--log", "x"}, "unexpected argument stray", false},
      // The log is opened as soon as --log is taken, so it exists (empty)
      // when a later option is wrong.
      {{"--log", "LOG", "--resolution", "big"}, "bad --resolution big, use WxH", true},
      {{"--log", "LOG", "--resolution", "1920x1080x32"}, "bad --resolution 1920x1080x32, use WxH", true},
      {{"--log", "LOG", "--resolution", ""}, "bad --resolution , use WxH", true},
      {{"--log", "LOG", "--resoluton", "800x600"}, "unknown option --resoluton", true},
  };
  for (const auto& c : cases) {
    fs::remove(log_);
    std::vector<std::string> args = c.args;
    for (auto& arg : args) {
      if (arg == "LOG") arg = log_;
    }
    const Status outcome = setup(args);
    ASSERT_FALSE(outcome.ok()) << c.error;
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_EQ(fs::exists(log_), c.log_created) << c.error;
    if (c.log_created) {
      EXPECT_EQ(read_text(log_), "") << "no check may run before the options are settled: " << c.error;
    }
  }
}

TEST_F(SetupCommand, UnopenableLogFailsWithTheSystemText) {
  const Status outcome = setup({"--log", (dir_ / "no-such-folder" / "setup.log").string()});
  ASSERT_FALSE(outcome.ok());
  EXPECT_FALSE(outcome.error().empty());
  EXPECT_EQ(outcome.error().find("problem"), std::string::npos) << outcome.error();
  EXPECT_FALSE(fs::exists(dir_ / "no-such-folder"));
}

TEST_F(SetupCommand, MissingGameIsTheOnlyProblem) {
  if (game_install_dir()) GTEST_SKIP() << "the game is installed on this machine";
  const Status outcome = setup({"--log", log_, "--resolution", "1280x1024"});
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "1 problem(s); see above");
  const std::string expected = "PROBLEM: Tessaryn is not installed: its registry entry is missing\n";
  EXPECT_EQ(read_text(log_), expected);
  EXPECT_EQ(console_, expected);
}

TEST(RemoveCommand, TakesNoOptions) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"stray"}, "unexpected argument stray"},
      {{"--log"}, "--log needs a value"},
      {{"--log", "x"}, "unknown option --log"},
  };
  for (const auto& c : cases) {
    const Status outcome = remove_command(c.args);
    ASSERT_FALSE(outcome.ok()) << c.error;
    EXPECT_EQ(outcome.error(), c.error);
  }
}

}  // namespace
}  // namespace corvessa
