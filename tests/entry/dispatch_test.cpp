/*
 * Checks which command dispatch() picks from the first argument, what arguments that command
 * receives, and what status and text come back. The tests fill a CommandTable with fakes that
 * write to one shared recorder instead of doing work. run() clears the recorder, captures both
 * output streams around a single dispatch() call and returns the results, so a test must read the
 * recorder before its next run().
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "entry/entry.hpp"

namespace corvessa {
namespace {

// Each fake command records which command ran and with what arguments.
struct Recorder {
  std::string command;
  std::vector<std::string> args;
  Status outcome;
};
Recorder recorder;

// The name is a template argument, so each instance is a separate plain function that knows its
// own name without captured state.
template <const char* Name>
Status record(std::span<const std::string> args) {
  recorder.command = Name;
  recorder.args.assign(args.begin(), args.end());
  return recorder.outcome;
}

// Named arrays, since a string literal can't be the template argument for a const char* parameter.
constexpr char quick_name[] = "quick";
constexpr char setup_name[] = "setup";
constexpr char remove_name[] = "remove";
constexpr char play_name[] = "play";
constexpr char adapter_test_name[] = "adapter-test";

const CommandTable all_commands{
    .quick = record<quick_name>,
    .setup = record<setup_name>,
    .remove = record<remove_name>,
    .play = record<play_name>,
    .adapter_test = record<adapter_test_name>,
};

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome run(const std::vector<std::string>& args, const CommandTable& table = all_commands) {
  // Without this reset, a case where no command runs would still see the record of the case
  // before.
  recorder = Recorder{};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int status = dispatch(args, table);
  Outcome r{status, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
  return r;
}

// Only the first word can name a command: in "--room x play" the leading option selects quick, and
// play stays an ordinary argument.
TEST(Dispatch, PicksTheCommandAndHandsItTheRest) {
  using Args = std::vector<std::string>;
  const struct {
    Args args;
    std::string command;
    Args handed;
  } cases[] = {
      {{}, "quick", {}},
      {{"--trace", "1"}, "quick", {"--trace", "1"}},
      {{"--"}, "quick", {"--"}},
      {{"--room", "x", "play"}, "quick", {"--room", "x", "play"}},
      {{"play", "--room", "x"}, "play", {"--room", "x"}},
      {{"setup"}, "setup", {}},
      {{"remove", "stray"}, "remove", {"stray"}},
      {{"adapter-test", "--seconds", "0"}, "adapter-test", {"--seconds", "0"}},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(recorder.command, c.command);
    EXPECT_EQ(recorder.args, c.handed);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

TEST(Dispatch, UnknownWordsShowTheUsageOnStandardErrorWithStatus2) {
  // The empty word is refused like the others, whereas an empty argument list runs quick.
  for (const std::string word : {"--help", "-h", "help", "PLAY", "Play", "x", "-", "playx", "adapter", ""}) {
    const Outcome r = run({word, "--log", "x"});
    EXPECT_EQ(r.status, 2) << word;
    EXPECT_EQ(recorder.command, "") << word;
    EXPECT_EQ(r.out, "") << word;
    EXPECT_EQ(r.err, std::string(usage_text) + "\n") << word;
  }
}

TEST(Dispatch, UsageTextIsTheSixLines) {
  const std::string text(usage_text);
  EXPECT_EQ(text.rfind("usage:\n  corvessa-launcher [--room <code>] [--no-game 1] [--trace 1]\n", 0), 0u);
  EXPECT_NE(text.back(), '\n');
  // Five line feeds with none at the end make six lines; dispatch() adds the last line feed when
  // it prints them.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
  EXPECT_NE(text.find("\n  corvessa-launcher play --wintun <wintun.dll> --relay <ws://host:port/ | wss://host/> "
                      "--room <name> --name <player> --log <file> [--trace 1] [--game <tessaryn.exe>]\n"),
            std::string::npos);
}

TEST(Dispatch, FailureBecomesOneLineOnStandardErrorWithStatus1) {
  recorder = Recorder{};
  const CommandTable failing{.play = [](std::span<const std::string>) -> Status { return fail("--log is required"); }};
  const Outcome r = run({"play", "--room", "x"}, failing);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "corvessa-launcher failed: --log is required\n");
}

TEST(Dispatch, CommandNotBuiltShowsUsage) {
  const Outcome r = run({"setup", "--log", "x"}, CommandTable{});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, std::string(usage_text) + "\n");
  // No arguments selects quick, and since that entry is unset as well, the status is again 2.
  const Outcome empty = run({}, CommandTable{});
  EXPECT_EQ(empty.status, 2);
}

}  // namespace
}  // namespace corvessa
