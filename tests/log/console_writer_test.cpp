// The console writer against consoles that keep up, stall, or have gone; the
// console is a pipe the test holds the other end of.
#include "log/console_writer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <optional>
#include <string>

#include "log/test_pipe.hpp"
#include "support/eventually.hpp"

namespace corvessa {
namespace {

using namespace std::chrono_literals;
using testing::console_bytes;
using testing::TestPipe;

std::string numbered_lines(int from, int to) {
  std::string text;
  for (int i = from; i < to; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

ConsoleSettings to(const TestPipe& pipe) {
  ConsoleSettings settings;
  settings.output = pipe.write_end();
  settings.lost_notice = [](std::uint64_t lost) { return "lost " + std::to_string(lost); };
  return settings;
}

void log_lines(ConsoleWriter& console, int from, int to) {
  for (int i = from; i < to; ++i) console.line("line " + std::to_string(i));
}

std::optional<int> line_number(const std::string& line) {
  if (!line.starts_with("line ")) return std::nullopt;
  return std::stoi(line.substr(5));
}

std::optional<std::uint64_t> lost_told(const std::string& line) {
  if (!line.starts_with("lost ")) return std::nullopt;
  return std::stoull(line.substr(5));
}

TEST(ConsoleWriter, LinesAndPromptsReachTheConsoleWholeAndInOrder) {
  TestPipe pipe;
  {
    ConsoleWriter console(to(pipe));
    log_lines(console, 0, 300);
    console.write_now("Room code: ");
    log_lines(console, 300, 400);
    console.write_now("");
    console.write_now("\nPress Enter to close this window.");
    EXPECT_EQ(console.lost(), 0u);
  }  // gone: everything queued has been written
  EXPECT_EQ(pipe.read_all(), console_bytes(numbered_lines(0, 300) + "Room code: " + numbered_lines(300, 400) +
                                            "\nPress Enter to close this window."));
}

TEST(ConsoleWriter, APromptFollowsTheLinesAStalledConsoleHeldAndTheirLossIsToldFirst) {
  TestPipe pipe(4096);
  ConsoleSettings settings = to(pipe);
  settings.max_queued_lines = 64;
  std::atomic<std::uint64_t> counted{0};
  settings.lost_counter = &counted;
  ConsoleWriter console(settings);
  constexpr int lines = 2000;
  log_lines(console, 0, lines);  // never waits: the pipe is not read yet
  EXPECT_GT(console.lost(), 0u);
  EXPECT_EQ(counted, console.lost());

  // A prompt is never lost to a full queue; it waits for the console.
  auto prompt = std::async(std::launch::async, [&] { console.write_now("Room code: "); });
  pipe.start_reading();
  ASSERT_EQ(prompt.wait_for(60s), std::future_status::ready);
  console.finish();
  const std::string shown = pipe.read_all();

  // Every line in order, every loss told where it happened, then the prompt.
  ASSERT_TRUE(shown.ends_with(console_bytes("\nRoom code: "))) << shown;
  const auto account =
      testing::account_for(testing::console_lines(shown.substr(0, shown.size() - 11)), line_number, lost_told);
  EXPECT_EQ(account.fault, "");
  EXPECT_EQ(account.next, lines);
  EXPECT_EQ(account.told, console.lost());
  EXPECT_GT(account.notices, 0);
}

// Long lines (names and reasons of someone else's making) fill the queue by
// their bytes long before their number counts: here far fewer lines than the
// line bound, so without the byte bound none would be lost while the console
// stalls, and the queue would hold all two megabytes.
TEST(ConsoleWriter, AStalledConsoleHoldsLongLinesOnlyUpToTheByteBound) {
  TestPipe pipe(4096);
  ConsoleSettings settings = to(pipe);
  settings.max_queued_bytes = 16 * 1024;
  ConsoleWriter console(settings);
  constexpr int lines = 2000;
  const std::string tail(1000, 'x');
  for (int i = 0; i < lines; ++i) console.line("line " + std::to_string(i) + " " + tail);
  ASSERT_LT(static_cast<std::size_t>(lines), settings.max_queued_lines);
  // What the pipe, the writer's batch and the queue hold is some 40 lines.
  EXPECT_GT(console.lost(), static_cast<std::uint64_t>(lines / 2));

  pipe.start_reading();
  console.line("line " + std::to_string(lines));
  console.finish();
  const auto account = testing::account_for(testing::console_lines(pipe.read_all()), line_number, lost_told);
  EXPECT_EQ(account.fault, "");
  EXPECT_EQ(account.next, lines + 1);
  EXPECT_EQ(account.told, console.lost());
}

TEST(ConsoleWriter, TheLossIsToldAsSoonAsTheConsoleTakesLinesAgain) {
  TestPipe pipe(4096);
  ConsoleSettings settings = to(pipe);
  settings.max_queued_lines = 16;
  ConsoleWriter console(settings);
  log_lines(console, 0, 1000);
  ASSERT_GT(console.lost(), 0u);
  // Nothing more is logged: the writer says it on its own, once the console
  // has taken the lines before.
  pipe.start_reading();
  const auto told_all = [&] {
    const auto account = testing::account_for(testing::console_lines(pipe.text()), line_number, lost_told);
    return account.fault.empty() && account.next == 1000 && account.told == console.lost();
  };
  EXPECT_TRUE(testing::eventually(told_all, 30s)) << pipe.text();
}

TEST(ConsoleWriter, FinishWaitsForAStalledConsoleOnlyAsLongAsTheDrainLimit) {
  TestPipe pipe(4096);
  ConsoleSettings settings = to(pipe);
  settings.drain_limit = 300ms;
  ConsoleWriter console(settings);
  constexpr int lines = 1000;
  log_lines(console, 0, lines);
  auto finished = std::async(std::launch::async, [&] { console.finish(); });
  const bool in_time = finished.wait_for(30s) == std::future_status::ready;
  if (!in_time) pipe.start_reading();
  finished.wait();
  EXPECT_TRUE(in_time) << "finish() waited for the console past its drain limit";

  const std::uint64_t lost = console.lost();
  EXPECT_GT(lost, 0u);
  ASSERT_LE(lost, static_cast<std::uint64_t>(lines));

  // Once the console is read again, a later line starts the writer again.
  pipe.start_reading();
  console.line("after");
  console.finish();
  const std::string shown = pipe.read_all();

  // Every line reached the console whole and in order, or was counted. The
  // last one may have been cut short when the writer gave up; it is ended
  // before the next line, which comes after the count of those lost.
  const int kept = static_cast<int>(lines - lost);
  const std::string whole = console_bytes(numbered_lines(0, kept));
  ASSERT_TRUE(shown.starts_with(whole)) << shown;
  const std::string after = console_bytes("lost " + std::to_string(lost) + "\nafter\n");
  ASSERT_TRUE(shown.ends_with(after)) << shown;
  const std::string cut = shown.substr(whole.size(), shown.size() - whole.size() - after.size());
  if (!cut.empty()) {
    const std::string line_end = console_bytes("\n");
    ASSERT_TRUE(cut.ends_with(line_end)) << cut;
    EXPECT_TRUE(console_bytes(numbered_lines(kept, kept + 1)).starts_with(cut.substr(0, cut.size() - line_end.size())))
        << cut;
  }
}

TEST(ConsoleWriter, AConsoleWhoseReaderHasGoneCostsItsLinesAndNothingElse) {
#ifdef SIGPIPE
  // As the relay does, so a write to the closed pipe fails instead of ending
  // the test program.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  TestPipe pipe;
  pipe.close_read();
  ConsoleWriter console(to(pipe));
  log_lines(console, 0, 100);
  console.write_now("Room code: ");  // returns all the same
  console.finish();
  EXPECT_EQ(console.lost(), 100u);
}

TEST(ConsoleWriter, AFinishedWriterStartsAgainWithTheNextLine) {
  TestPipe pipe;
  ConsoleWriter console(to(pipe));
  log_lines(console, 0, 10);
  console.finish();
  console.finish();
  log_lines(console, 10, 20);
  console.finish();
  EXPECT_EQ(pipe.read_all(), console_bytes(numbered_lines(0, 20)));
  EXPECT_EQ(console.lost(), 0u);
}

}  // namespace
}  // namespace corvessa
