// run_process, quote_argument and find_system_tool against real Windows
// process creation: every argument must arrive exactly as it was given.
#include <gtest/gtest.h>

#include <windows.h>

#include "system/process.hpp"
#include "system/quoting.hpp"
#include "support/scratch_folder.hpp"
#include "windows/support.hpp"

namespace corvessa {
namespace {

using testing::hex;
using testing::ScopedVariable;
using testing::ScratchFolder;
using testing::test_folder;

std::filesystem::path probe() { return test_folder() / "probe.exe"; }

TEST(RunProcessWindows, EveryArgumentArrivesUnchanged) {
  const std::string arguments[] = {
      "plain",
      "",
      " ",
      "two words",
      "tab\there",
      "\"",
      "\"\"",
      "say \"hi\"",
      "\\",
      "\\\\",
      "ends with one\\",
      "ends\\with\\two\\\\",
      "C:\\Program Files\\Tessaryn\\",
      "back\\\"quote",
      "\\\\\"",
      "\\\\server\\share\\",
      "a\"\"b",
      "^&|<>%PATH%!x!*?",
      "Zo\xC3\xAB \xC3\x9C" "n\xC3\xAF" "c\xC3\xB6" "d\xC3\xA9",
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
      "\xF0\x9F\x98\x80 outside the BMP",
      "\xE2\x80\x99quoted\xE2\x80\x98",
      "-EncodedCommand",
      "name=23",
  };
  for (const auto& argument : arguments) {
    const auto result = run_process(probe(), {"echo", argument});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->out, hex(argument) + "\n") << "argument [" << argument << "] as " << quote_argument(argument);
    EXPECT_EQ(result->exit_code, 0);
  }

  // All at once: each keeps its own place, none runs into its neighbour.
  std::vector<std::string> all = {"echo"};
  all.insert(all.end(), std::begin(arguments), std::end(arguments));
  const auto result = run_process(probe(), all);
  ASSERT_TRUE(result.ok()) << result.error();
  std::string expected;
  for (const auto& argument : arguments) expected += hex(argument) + "\n";
  EXPECT_EQ(result->out, expected);
}

TEST(RunProcessWindows, ReportsExitCodes) {
  const struct {
    std::string code;
    int exit_code;
  } cases[] = {
      {"0", 0},
      {"1", 1},
      {"255", 255},
      {"3221225477", static_cast<int>(0xC0000005u)},  // a crash: never taken for success
  };
  for (const auto& c : cases) {
    const auto result = run_process(probe(), {"exit", c.code});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->exit_code, c.exit_code) << c.code;
  }
}

TEST(RunProcessWindows, GivesTheChildAnEmptyStandardInput) {
  const auto result = run_process(probe(), {"stdin"});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->out, "read 0 bytes");
}

TEST(RunProcessWindows, DrainsBothStreamsAtOnce) {
  // Far beyond any pipe buffer on both streams, written in turns.
  const std::size_t out_size = 8 * 1024 * 1024 + 17;
  const std::size_t err_size = 3 * 1024 * 1024 + 5;
  const auto result = run_process(probe(), {"streams", std::to_string(out_size), std::to_string(err_size)});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->out, std::string(out_size, 'o'));
  EXPECT_EQ(result->err, std::string(err_size, 'e'));
}

TEST(RunProcessWindows, TheChildInheritsOnlyItsThreeStreams) {
  // Any other inheritable handle of ours (a socket, another tool's pipe)
  // stays out of the child.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const UniqueHandle event(::CreateEventW(&inheritable, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event);
  const auto value = std::to_string(reinterpret_cast<ULONG_PTR>(event.get()));
  const auto result = run_process(probe(), {"inherited", value});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->out, "no");
}

TEST(RunProcessWindows, AProgramThatCannotStartFailsWithTheSystemText) {
  const ScratchFolder scratch;
  const struct {
    std::filesystem::path program;
    DWORD error;
  } cases[] = {
      {scratch / "missing.exe", ERROR_FILE_NOT_FOUND},
      {scratch / "no folder" / "missing.exe", ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    const auto result = run_process(c.program, {"x"});
    ASSERT_FALSE(result.ok()) << c.program;
    EXPECT_EQ(result.error(), win32_error_text(c.error)) << c.program;
  }
}

TEST(FindSystemTool, TakesToolsFromWhereWindowsKeepsThem) {
  const auto system = testing::system_folder();
  EXPECT_EQ(find_system_tool("netsh"), system / "netsh.exe");
  EXPECT_EQ(find_system_tool("cmd"), system / "cmd.exe");
  EXPECT_EQ(find_system_tool("powershell"), system / "WindowsPowerShell" / "v1.0" / "powershell.exe");
  // regedit.exe lives in the Windows folder, which is not searched.
  EXPECT_FALSE(find_system_tool("regedit").has_value());
}

// The tools run with administrator rights. Copies planted where the
// player's other programs can write (beside the launcher, in the current
// folder, in a folder on PATH) are never found, so never run; the same
// tool where Windows keeps its own is.
TEST(FindSystemTool, NeverTakesACopyBesideTheLauncherOnPathOrInTheCurrentFolder) {
  const ScratchFolder scratch;
  const std::string name = "corvessa-planted-tool";
  const std::string file = name + ".exe";
  std::filesystem::create_directories(scratch / "on path");
  std::filesystem::copy_file(probe(), scratch / "on path" / file);
  std::filesystem::copy_file(probe(), scratch / file);
  // The test program's folder is the launcher's folder as far as the
  // search is concerned.
  const auto beside = test_folder() / file;
  std::filesystem::copy_file(probe(), beside, std::filesystem::copy_options::overwrite_existing);

  wchar_t previous[MAX_PATH];
  ASSERT_NE(::GetCurrentDirectoryW(MAX_PATH, previous), 0u);
  ASSERT_TRUE(::SetCurrentDirectoryW(scratch.path().c_str()));
  std::optional<std::filesystem::path> found;
  Result<ProcessOutput> planted = fail("not run");
  {
    const ScopedVariable path(L"PATH", (scratch / "on path").wstring() + L";.;" + test_folder().wstring());
    found = find_system_tool(name);
    planted = run_system_tool(name, {"echo", "ran"});
  }
  ::SetCurrentDirectoryW(previous);
  std::filesystem::remove(beside);
  EXPECT_FALSE(found.has_value()) << *found;
  ASSERT_FALSE(planted.ok()) << "a planted copy ran: " << planted->out;
  // CreateProcessW would complete a bare name with the current folder: a
  // tool found nowhere fails instead of being started by its name.
  EXPECT_EQ(planted.error(), win32_error_text(ERROR_FILE_NOT_FOUND));

  // The Wine prefix is the build's own (cmake/wine-run.sh): its system
  // folder is ours to put a tool in for a moment.
  const auto in_system = testing::system_folder() / file;
  std::filesystem::copy_file(probe(), in_system, std::filesystem::copy_options::overwrite_existing);
  const auto kept = find_system_tool(name);
  const auto ran = run_system_tool(name, {"echo", "ran"});
  std::filesystem::remove(in_system);
  EXPECT_EQ(kept, in_system);
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_EQ(ran->out, hex("ran") + "\n");
}

TEST(FindSystemTool, TakesBareNamesOnly) {
  // The last three name files that exist, were the name joined to the
  // system folder as it stands.
  for (const std::string name : {"", ".", "..", "..\\probe", "sub/probe", "C:probe", "WindowsPowerShell\\v1.0\\powershell",
                                 "..\\system32\\cmd", "C:\\windows\\system32\\cmd"}) {
    EXPECT_FALSE(find_system_tool(name).has_value()) << name;
  }
}

TEST(ExecutablePath, IsThisProgram) {
  const auto self = executable_path();
  ASSERT_TRUE(self.ok()) << self.error();
  EXPECT_TRUE(self->is_absolute());
  EXPECT_EQ(self->filename(), "win32_tests.exe");
  EXPECT_TRUE(std::filesystem::is_regular_file(*self));
}

}  // namespace
}  // namespace corvessa
