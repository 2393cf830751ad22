// run_powershell with a powershell.exe of our own where Windows keeps the
// real one, in the build's Wine prefix. Another copy sits beside the tests,
// the launcher's own folder as far as the tool search goes: never taken.
#include <gtest/gtest.h>

#include "system/system.hpp"
#include "windows/support.hpp"

namespace corvessa {
namespace {

class RunPowershellWindows : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(testing::install_powershell_standin(), ""); }
};

TEST_F(RunPowershellWindows, UsesThePowershellWhereWindowsKeepsIt) {
  ASSERT_TRUE(std::filesystem::exists(testing::test_folder() / "powershell.exe"));
  EXPECT_EQ(find_system_tool("powershell"), testing::system_powershell());
}

TEST_F(RunPowershellWindows, GivesTrimmedOutputOrBothStreams) {
  const struct {
    const char* name;
    std::string script;
    bool ok;
    std::string text;  // the output on success, the message on failure
  } cases[] = {
      {"success with output", "out   \\r\\nrule added\\r\\n\\r\\n\\n\nexit 0", true, "rule added"},
      {"success without output", "exit 0", true, ""},
      {"output in both streams, success", "out done\nerr a warning\nexit 0", true, "done"},
      {"failure with both streams", "out partial \\r\\n\nerr \\tNew-NetRoute : Access denied\\r\\n\nexit 1", false,
       "partial New-NetRoute : Access denied"},
      {"failure without any output", "exit 1", false, " "},
      {"failure with only an error", "err boom\nexit 2", false, " boom"},
      {"failure with only output", "out half\nexit 3", false, "half "},
      {"output that is not UTF-8", "raw 4f454d20e9e0ff0a\nexit 0", true, "OEM \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"trimmed of Unicode spaces", "out \xE3\x80\x80wide\xC2\xA0\nexit 0", true, "wide"},
      // What Windows PowerShell 5.1 writes to a redirected error stream.
      {"an error stream in CLIXML",
       "err #< CLIXML\\r\\n<Objs Version=\"1.1.0.1\" xmlns=\"http://schemas.microsoft.com/powershell/2004/04\">"
       "<Obj S=\"progress\" RefId=\"0\"><TN RefId=\"0\"><T>System.Management.Automation.PSCustomObject</T></TN>"
       "<MS><PR N=\"Record\"><AV>Preparing modules for first use.</AV></PR></MS></Obj>"
       "<S S=\"Error\">New-NetRoute : Access is denied. _x000D__x000A_</S>"
       "<S S=\"Error\">+ FullyQualifiedErrorId : Windows System Error 5,New-NetRoute_x000D__x000A_</S></Objs>\n"
       "exit 1",
       false, " New-NetRoute : Access is denied. \r\n+ FullyQualifiedErrorId : Windows System Error 5,New-NetRoute"},
  };
  for (const auto& c : cases) {
    const auto result = run_powershell(c.script);
    ASSERT_EQ(result.ok(), c.ok) << c.name << ": " << (result.ok() ? *result : result.error());
    EXPECT_EQ(c.ok ? *result : result.error(), c.text) << c.name;
  }
}

// The player's PSModulePath (Documents\WindowsPowerShell\Modules first, or
// whatever the player set in HKCU\Environment) would let a module planted
// there run with administrator rights: PowerShell gets the system's module
// folder alone, and the rest of the environment as it was.
TEST_F(RunPowershellWindows, GetsOnlyTheSystemsModuleFolder) {
  const testing::ScopedVariable planted(L"PSModulePath",
                                        L"C:\\users\\player\\Documents\\WindowsPowerShell\\Modules;C:\\Modules");
  const testing::ScopedVariable kept(L"CORVESSA_TEST_KEPT", L"kept");
  const auto result = run_powershell("env PSModulePath\nout |\nenv CORVESSA_TEST_KEPT\nexit 0");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, narrow((testing::system_folder() / L"WindowsPowerShell" / L"v1.0" / L"Modules").wstring()) +
                         "|kept");
}

TEST_F(RunPowershellWindows, TheScriptArrivesAsWritten) {
  // Non-ASCII, a character outside the BMP (a surrogate pair in UTF-16),
  // quotes of every kind and line breaks all survive the base64 trip.
  const std::string script =
      "echo-script\nNew-NetFirewallRule -DisplayName 'Corvessa: Tessaryn' -Program 'C:\\Spiele\\Zo\xC3\xAB''s "
      "\xE6\x97\xA5\xE6\x9C\xAC\\tessaryn.exe' \"$x\" `n \xE2\x80\x99 \xF0\x9F\x8E\xAE";
  const auto result = run_powershell(script);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, script);
}

TEST_F(RunPowershellWindows, LargeOutputOnBothStreamsDoesNotBlock) {
  const std::size_t size = 6 * 1024 * 1024;
  const auto success = run_powershell("flood " + std::to_string(size) + "\nexit 0");
  ASSERT_TRUE(success.ok()) << success.error().substr(0, 200);
  EXPECT_EQ(*success, std::string(size, 'o'));

  const auto failure = run_powershell("flood " + std::to_string(size) + "\nexit 1");
  ASSERT_FALSE(failure.ok());
  EXPECT_EQ(failure.error(), std::string(size, 'o') + " " + std::string(size, 'e'));
}

}  // namespace
}  // namespace corvessa
