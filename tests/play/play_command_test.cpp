// The play command up to the point where it would need a relay, and the game
// process: where it starts, how its end is seen, and that stopping the watch
// leaves it running.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "play/game.hpp"
#include "play/play.hpp"
#include "support/scratch_folder.hpp"

namespace corvessa {
namespace {

namespace asio = boost::asio;

// Each test gets its own folder, so the log it names does not exist until the command creates it.
class PlayCommand : public ::testing::Test {
 protected:
  testing::ScratchFolder dir_;
};

// The cases follow the order of the checks. An option without its value fails before the log is
// created, even when --log came first; a missing later option, a bad --trace value or an unknown
// option fails after it.
TEST_F(PlayCommand, OptionErrorsLeaveAnEmptyLogOnceTheLogWasTaken) {
  const std::string log = (dir_ / "play.log").string();
  const struct {
    std::vector<std::string> args;
    const char* failure;
    // Whether the command got far enough to create the log before it failed.
    bool log_exists;
  } cases[] = {
      {{"--wintun", "w.so"}, "--log is required", false},
      {{"--log", log, "--wintun"}, "--wintun needs a value", false},
      {{"--log", log}, "--wintun is required", true},
      {{"--log", log, "--wintun", "w.so"}, "--relay is required", true},
      {{"--log", log, "--wintun", "w.so", "--relay", "ws://127.0.0.1:1/"}, "--room is required", true},
      {{"--log", log, "--wintun", "w.so", "--relay", "ws://127.0.0.1:1/", "--room", "r"}, "--name is required", true},
      {{"--log", log, "--wintun", "w.so", "--relay", "ws://127.0.0.1:1/", "--room", "r", "--name", "n", "--trace",
        "256"},
       "bad value for --trace: 256", true},
      {{"--log", log, "--wintun", "w.so", "--relay", "ws://127.0.0.1:1/", "--room", "r", "--name", "n", "--colour",
        "red"},
       "unknown option --colour", true},
  };
  for (const auto& c : cases) {
    // A log left by the previous case would satisfy the existence check below. Removing a file
    // that is not there is no error, so the first pass is fine too.
    std::filesystem::remove(log);
    const auto outcome = play_command(c.args);
    ASSERT_FALSE(outcome.ok()) << c.failure;
    EXPECT_EQ(outcome.error(), c.failure);
    EXPECT_EQ(std::filesystem::exists(log), c.log_exists) << c.failure;
    // The option error goes back to the caller only; nothing of it is written to the log.
    if (c.log_exists) {
      EXPECT_EQ(testing::read_text(log), "") << c.failure;
    }
  }
}

// Nothing listens on loopback port 1, so the session fails at its first step
// and the command adds the FAILED line after the session's own.
TEST_F(PlayCommand, ASessionThatCannotJoinIsLoggedAsFailed) {
  const std::string log = (dir_ / "play.log").string();
  const std::vector<std::string> args{"--log",  log, "--wintun", "w.so", "--relay", "ws://127.0.0.1:1/",
                                      "--room", "r", "--name",   "n",    "--trace", "2"};
  const auto outcome = play_command(args);
  ASSERT_FALSE(outcome.ok());
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the system's own wording open.
  EXPECT_EQ(outcome.error().rfind("IO error: ", 0), 0u) << outcome.error();
  EXPECT_EQ(testing::read_text(log), "connecting to relay ws://127.0.0.1:1/\nFAILED: " + outcome.error() + "\n");

  // run_play_session leaves the FAILED line to its caller.
  auto other = Log::create(dir_ / "quick.log");
  ASSERT_TRUE(other.ok());
  const auto session = run_play_session(PlayConfig{"w.so", "ftp://127.0.0.1/", "r", "n", std::nullopt, false}, *other);
  // Two layers: the outer result says whether the runtime worked, the inner status how the session
  // ended. A bad relay scheme is a failure of the inner one.
  ASSERT_TRUE(session.ok()) << "the runtime: " << session.error();
  ASSERT_FALSE(session->ok());
  EXPECT_EQ(testing::read_text(dir_ / "quick.log"), "connecting to relay ftp://127.0.0.1/\n");
}

// Dots are not resolved, and a bare name gives an empty folder. The root is a special case: its
// standard parent path is "/" itself, yet "." is expected.
TEST(GameWorkingFolder, IsTheParentTakenAsWritten) {
  const struct {
    const char* path;
    const char* folder;
  } cases[] = {
      {"/opt/Tessaryn/tessaryn", "/opt/Tessaryn"},
      {"/opt/Tessaryn/../Tessaryn/tessaryn", "/opt/Tessaryn/../Tessaryn"},
      {"games/tessaryn", "games"},
      {"tessaryn", ""},
      {"/tessaryn", "/"},
      {"/", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(game_working_folder(c.path).string(), c.folder) << c.path;
}

class Game : public ::testing::Test {
 protected:
  std::filesystem::path script(const std::string& name, const std::string& body) {
    // The interpreter line has to be the very first bytes, or the system could not run the file
    // directly.
    const auto path = dir_.write(name, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // Runs `exited()` on a runtime of its own; `stop_after` stops the watch.
  bool wait_for(RunningGame& game, std::optional<std::chrono::milliseconds> stop_after = std::nullopt) {
    // Nothing runs yet: the coroutine only starts once run() is called below.
    auto exited = asio::co_spawn(io_, game.exited(), asio::use_future);
    asio::steady_timer stop(io_);
    // Without a wait the timer is no pending work, so run() lasts just as long as the watch.
    if (stop_after) {
      stop.expires_after(*stop_after);
      stop.async_wait([&](boost::system::error_code) { game.stop_watching(); });
    }
    io_.run();
    // A context that ran out of work stays stopped, and a later run() would return at once without
    // this.
    io_.restart();
    // True when the game was seen to exit, false when the watch was stopped first. The future is
    // ready by now, and get() rethrows whatever the coroutine threw.
    return exited.get();
  }

  asio::io_context io_;
  testing::ScratchFolder dir_;
};

TEST_F(Game, StartsInItsOwnFolderAndIsSeenToExit) {
  std::filesystem::create_directories(dir_ / "Tessaryn");
  // Both file names are relative, so finding them beside the script already shows where it was
  // started.
  const auto game = script("Tessaryn/tessaryn", "pwd > started-in; echo \"$#\" > argument-count");
  auto running = RunningGame::start(io_.get_executor(), game);
  ASSERT_TRUE(running.ok()) << running.error();
  EXPECT_TRUE(wait_for(*running));
  EXPECT_EQ(testing::read_text(dir_ / "Tessaryn" / "started-in"), (dir_ / "Tessaryn").string() + "\n");
  EXPECT_EQ(testing::read_text(dir_ / "Tessaryn" / "argument-count"), "0\n");
}

TEST_F(Game, StoppingTheWatchLeavesTheGameRunning) {
  // exec puts sleep in the shell's place under the same process id, so the id written here is the
  // one checked and killed later. The 30 seconds bound its life should the test stop early.
  const auto game = script("tessaryn", "echo $$ > pid; exec sleep 30");
  auto running = RunningGame::start(io_.get_executor(), game);
  ASSERT_TRUE(running.ok()) << running.error();
  // The 300 ms also give the script time to write its id.
  EXPECT_FALSE(wait_for(*running, std::chrono::milliseconds(300)));
  const std::string pid_text = testing::read_text(dir_ / "pid");
  ASSERT_FALSE(pid_text.empty());
  const pid_t pid = std::stoi(pid_text);
  // Signal 0 delivers nothing; it only asks whether the process still exists.
  EXPECT_EQ(::kill(pid, 0), 0) << "the launcher never ends the game";
  ::kill(pid, SIGKILL);
}

TEST_F(Game, AProgramThatCannotStartGivesTheSystemsText) {
  // Written without script(), so it never gets the execute permission.
  const auto not_executable = dir_.write("readme.txt", "just text");
  const struct {
    std::filesystem::path path;
    const char* failure;
  } cases[] = {
      {dir_ / "missing" / "tessaryn", "No such file or directory"},
      {not_executable, "Permission denied"},
  };
  for (const auto& c : cases) {
    // The failure comes from start() itself, as the bare system text without the path, so there is
    // no watch to wait for.
    auto running = RunningGame::start(io_.get_executor(), c.path);
    ASSERT_FALSE(running.ok()) << c.path;
    EXPECT_EQ(running.error(), c.failure);
  }
}

}  // namespace
}  // namespace corvessa
