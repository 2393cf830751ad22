/*
 * Runs real shell scripts to check how run_process starts a child and reports on it, and how
 * find_system_tool searches PATH. run_process takes a program path and returns both streams and an
 * exit code, or the system's error text when nothing could be started; run_system_tool first looks
 * a bare name up and then runs what it found. Tests that change the current folder or PATH alter
 * the whole process, so they put the old values back, the folder by hand and the variable through
 * ScopedEnvironment.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>

#include "system/environment_linux.hpp"
#include "system/process.hpp"
#include "support/scratch_folder.hpp"

namespace corvessa {
namespace {

using testing::ScopedEnvironment;
using testing::ScratchFolder;
using testing::write_file;

// The chmod is needed because a file made by write_file has no execute bit. A failed ASSERT leaves
// just this helper, not the calling test.
void write_tool(const std::filesystem::path& path, std::string_view body, mode_t mode = 0755) {
  write_file(path, "#!/bin/sh\n" + std::string(body) + "\n");
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::string system_text(std::errc code) { return std::make_error_code(code).message(); }

TEST(RunProcess, PassesArgumentsVerbatimAndCapturesBothStreams) {
  // sh takes the argument after the script as $0, so "$@" begins at "a b". printf repeats its
  // format for each argument, and the brackets make an empty or a split one visible.
  const std::vector<std::string> arguments = {
      "-c", R"(printf '[%s]' "$@"; printf 'to err' >&2; exit 7)", "sh", "a b", "", "x\"y\\", "Zo\xC3\xAB", "*"};
  const auto result = run_process("/bin/sh", arguments);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->out, "[a b][][x\"y\\][Zo\xC3\xAB][*]");
  EXPECT_EQ(result->err, "to err");
  EXPECT_EQ(result->exit_code, 7);
}

TEST(RunProcess, ReportsExitCodesAndDeathBySignal) {
  const struct {
    std::string_view script;
    int exit_code;
  } cases[] = {
      {"exit 0", 0},
      {"exit 1", 1},
      {"exit 255", 255},
      // A killed child is never taken for a successful one: 128 + signal.
      {"kill -TERM $$", 128 + SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL},
  };
  // With Linux's usual numbers, SIGTERM (15) gives 143 and SIGKILL (9) gives 137.
  for (const auto& c : cases) {
    const auto result = run_process("/bin/sh", {"-c", std::string(c.script)});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->exit_code, c.exit_code) << c.script;
  }
}

TEST(RunProcess, GivesTheChildAnEmptyStandardInput) {
  // cat ends at once because /dev/null is at its end from the start; with an inherited terminal it
  // would wait for input.
  const auto result = run_process("/bin/sh", {"-c", "readlink /proc/self/fd/0; cat; echo end"});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->out, "/dev/null\nend\n");
}

TEST(RunProcess, FailsWithTheSystemTextWhenTheProgramCannotStart) {
  ScratchFolder folder;
  write_tool(folder / "not-executable", "exit 0", 0644);
  write_file(folder / "bad-interpreter", "#!/no/such/interpreter\n");
  // Executable on purpose, so that the missing interpreter is the cause of the failure and not the
  // mode; the system reports it as no such file.
  ASSERT_EQ(::chmod((folder / "bad-interpreter").c_str(), 0755), 0);
  const struct {
    std::filesystem::path program;
    std::errc error;
  } cases[] = {
      {folder / "missing", std::errc::no_such_file_or_directory},
      {folder / "not-executable", std::errc::permission_denied},
      {folder / "bad-interpreter", std::errc::no_such_file_or_directory},
      {folder.path(), std::errc::permission_denied},
  };
  for (const auto& c : cases) {
    const auto result = run_process(c.program, {});
    ASSERT_FALSE(result.ok()) << c.program;
    EXPECT_EQ(result.error(), system_text(c.error)) << c.program;
  }
}

class FindSystemTool : public ::testing::Test {
 protected:
  void SetUp() override {
    first_ = folder_ / "first";
    second_ = folder_ / "second";
    std::filesystem::create_directories(first_);
    std::filesystem::create_directories(second_);
  }

  ScratchFolder folder_;
  std::filesystem::path first_;
  std::filesystem::path second_;
  // Declared last and so destroyed first: PATH has its old value back before the folders it named
  // are removed.
  ScopedEnvironment environment_;
};

TEST_F(FindSystemTool, TakesTheFirstExecutableFileOnPath) {
  write_tool(first_ / "corvessa-probe", "exit 1", 0644);                   // not executable
  std::filesystem::create_directories(first_ / "corvessa-probe-folder");  // a folder
  write_tool(second_ / "corvessa-probe", "exit 2");
  write_tool(second_ / "corvessa-probe-folder", "exit 3");
  // The first folder holds both names in an unusable form, so the search must pass over them and
  // go on rather than give up.
  environment_.set("PATH", first_.string() + ":" + second_.string());

  EXPECT_EQ(find_system_tool("corvessa-probe"), second_ / "corvessa-probe");
  EXPECT_EQ(find_system_tool("corvessa-probe-folder"), second_ / "corvessa-probe-folder");
  EXPECT_EQ(find_system_tool("corvessa-absent"), std::nullopt);
}

TEST_F(FindSystemTool, NeverLooksInTheCurrentFolder) {
  write_tool(folder_ / "corvessa-probe", "exit 0");
  // There are copies in both places, one reachable through "." and one through "first", so
  // following either kind of relative entry would turn up a match.
  write_tool(first_ / "corvessa-probe", "exit 0");
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(folder_.path());
  // Empty entries, "." and relative entries all resolve against the current
  // folder; none of them may supply a tool.
  for (const char* path : {"", ":", ".", "first", "./first", ":.:first:"}) {
    environment_.set("PATH", std::string(path));
    EXPECT_EQ(find_system_tool("corvessa-probe"), std::nullopt) << "PATH=" << path;
  }
  environment_.set("PATH", std::nullopt);
  EXPECT_EQ(find_system_tool("corvessa-probe"), std::nullopt) << "PATH unset";
  std::filesystem::current_path(previous);
}

TEST_F(FindSystemTool, TakesOnlyBareNames) {
  write_tool(first_ / "corvessa-probe", "exit 0");
  environment_.set("PATH", second_.string());
  // From the second folder on PATH, ../first/corvessa-probe does lead to a real file, and joining
  // an absolute path replaces the folder, so a search that merely joined the two would succeed on
  // these.
  const std::string names[] = {"", ".", "..", "first/corvessa-probe", "../first/corvessa-probe",
                               (first_ / "corvessa-probe").string()};
  for (const auto& name : names) {
    EXPECT_EQ(find_system_tool(name), std::nullopt) << name;
  }
}

// The tool runs as root; the launcher's folder may be one its user can
// write, so a copy beside it is never taken, with or without one on PATH.
TEST_F(FindSystemTool, NeverTakesTheLaunchersOwnFolder) {
  const auto self = executable_path();
  ASSERT_TRUE(self.ok()) << self.error();
  const std::string name = "corvessa-probe-" + std::to_string(::getpid());
  const auto beside = self->parent_path() / name;
  write_tool(beside, "exit 0");
  environment_.set("PATH", first_.string());
  const auto only_beside = find_system_tool(name);
  write_tool(first_ / name, "exit 0");
  const auto also_on_path = find_system_tool(name);
  // Both lookups are done by now, so the copy goes before the checks and none is left beside the
  // test program.
  std::filesystem::remove(beside);
  EXPECT_EQ(only_beside, std::nullopt);
  EXPECT_EQ(also_on_path, first_ / name);
}

TEST_F(FindSystemTool, RunSystemToolRunsOnlyWhatTheSearchFinds) {
  // A copy planted in the current folder leaves a mark if it ever runs.
  const auto mark = folder_ / "planted-copy-ran";
  write_tool(folder_ / "corvessa-probe", "touch '" + mark.string() + "'");
  environment_.set("PATH", first_.string());
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(folder_.path());
  const auto absent = run_system_tool("corvessa-probe", {});
  // Restored before the ASSERT, which on failure would leave the test with the current folder
  // still changed.
  std::filesystem::current_path(previous);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error(), system_text(std::errc::no_such_file_or_directory));
  EXPECT_FALSE(std::filesystem::exists(mark));

  write_tool(second_ / "corvessa-probe", R"(printf '%s' "$1"; exit 4)");
  environment_.set("PATH", second_.string());
  const auto found = run_system_tool("corvessa-probe", {"from PATH"});
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found->out, "from PATH");
  EXPECT_EQ(found->exit_code, 4);
}

TEST(ExecutablePath, IsTheRunningProgram) {
  const auto self = executable_path();
  ASSERT_TRUE(self.ok()) << self.error();
  EXPECT_TRUE(self->is_absolute());
  // /proc/self/exe is the kernel's link to the running program; equivalent() compares the files
  // themselves, so a different spelling of the path passes.
  EXPECT_TRUE(std::filesystem::equivalent(*self, "/proc/self/exe"));
}

}  // namespace
}  // namespace corvessa
