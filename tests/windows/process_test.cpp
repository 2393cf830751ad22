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

TEST(FindSystemTool, TakesTheLaunchersFolderThenTheSystemFolders) {
  const auto own = find_system_tool("probe");
  ASSERT_TRUE(own.has_value());
  EXPECT_TRUE(std::filesystem::equivalent(*own, probe()));

  wchar_t system[MAX_PATH];
  ASSERT_NE(::GetSystemDirectoryW(system, MAX_PATH), 0u);
  const auto cmd = find_system_tool("cmd");
  ASSERT_TRUE(cmd.has_value());
  EXPECT_EQ(*cmd, std::filesystem::path(system) / "cmd.exe");

  wchar_t windows[MAX_PATH];
  ASSERT_NE(::GetWindowsDirectoryW(windows, MAX_PATH), 0u);
  // notepad.exe sits in both; regedit.exe only in the Windows folder itself.
  const auto regedit = find_system_tool("regedit");
  ASSERT_TRUE(regedit.has_value());
  EXPECT_EQ(regedit->parent_path(), std::filesystem::path(windows));
}

TEST(FindSystemTool, SearchesOnlyAbsolutePathFolders) {
  const ScratchFolder scratch;
  std::filesystem::create_directories(scratch / "absolute");
  std::filesystem::create_directories(scratch / "quoted folder");
  std::filesystem::create_directories(scratch / "relative");
  std::filesystem::copy_file(probe(), scratch / "absolute" / "corvessa-path-tool.exe");
  std::filesystem::copy_file(probe(), scratch / "quoted folder" / "corvessa-quoted-tool.exe");
  std::filesystem::copy_file(probe(), scratch / "relative" / "corvessa-relative-tool.exe");
  std::filesystem::copy_file(probe(), scratch / "corvessa-current-tool.exe");

  wchar_t previous[MAX_PATH];
  ASSERT_NE(::GetCurrentDirectoryW(MAX_PATH, previous), 0u);
  ASSERT_TRUE(::SetCurrentDirectoryW(scratch.path().c_str()));
  const std::wstring path_value = L"relative;.;;" + (scratch / "absolute").wstring() + L";\"" +
                                  (scratch / "quoted folder").wstring() + L"\"";
  {
    const ScopedVariable path(L"PATH", path_value);
    const auto found = find_system_tool("corvessa-path-tool");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, scratch / "absolute" / "corvessa-path-tool.exe");
    const auto quoted = find_system_tool("corvessa-quoted-tool");
    ASSERT_TRUE(quoted.has_value());
    EXPECT_EQ(*quoted, scratch / "quoted folder" / "corvessa-quoted-tool.exe");
    // Reachable only through the current folder: never found.
    EXPECT_FALSE(find_system_tool("corvessa-relative-tool").has_value());
    EXPECT_FALSE(find_system_tool("corvessa-current-tool").has_value());
  }
  ::SetCurrentDirectoryW(previous);
}

// CreateProcessW completes a bare name with the current folder, so a tool
// the search does not find must never be started by its name.
TEST(RunSystemTool, NeverStartsACopyFromTheCurrentFolder) {
  const ScratchFolder scratch;
  std::filesystem::create_directories(scratch / "empty");
  std::filesystem::copy_file(probe(), scratch / "corvessa-planted-tool.exe");
  wchar_t previous[MAX_PATH];
  ASSERT_NE(::GetCurrentDirectoryW(MAX_PATH, previous), 0u);
  ASSERT_TRUE(::SetCurrentDirectoryW(scratch.path().c_str()));
  Result<ProcessOutput> planted = fail("not run");
  {
    const ScopedVariable path(L"PATH", (scratch / "empty").wstring());
    planted = run_system_tool("corvessa-planted-tool", {"echo", "ran"});
  }
  ::SetCurrentDirectoryW(previous);
  ASSERT_FALSE(planted.ok()) << "the planted copy ran: " << planted->out;
  EXPECT_EQ(planted.error(), win32_error_text(ERROR_FILE_NOT_FOUND));

  // What the search finds runs (the probe sits in the launcher's folder).
  const auto found = run_system_tool("probe", {"echo", "ran"});
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found->out, hex("ran") + "\n");
}

TEST(FindSystemTool, TakesBareNamesOnly) {
  for (const std::string name : {"", ".", "..", "..\\probe", "sub/probe", "C:probe", "windows\\probe"}) {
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
