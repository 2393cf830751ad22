// `setup` and `remove` of the shipped exe against a fake installation (see
// fake_install.hpp): the transcripts of the log line by line, the scripts
// PowerShell was handed byte for byte, and the game's settings files.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "settings/settings.hpp"
#include "windows/fake_install.hpp"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using testing::console_text;
using testing::lines_of;
using testing::read_text;
using testing::text_of;
using testing::write_file;

// Runs the real launcher as a child process on a made-up installation and compares everything it
// leaves behind: exit code, both output streams, log, recorded PowerShell scripts and settings
// files. The fixture's setup adds the log option and passes on to run, which holds the prepared
// environment while the launcher works. A test that needs the game to be found calls register_game
// first, and changes files such as the game's exe or the profile before the launcher starts. Texts
// are compared whole, so a change to the launcher's wording has to be made here too.
std::string doubled_apostrophes(std::string_view text) {
  std::string out;
  for (const char c : text) {
    out.push_back(c);
    // Inside a single-quoted PowerShell string an apostrophe is written twice: it's becomes it''s.
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

class SetupExe : public testing::FakeInstall {
 protected:
  // If the launcher cannot be run, the failure is recorded and an empty result returned, so the
  // calling test goes on and its later checks may fail as well.
  ProcessOutput run(const std::vector<std::string>& arguments, int powershell_exit = 0,
                    const std::string& powershell_out = "", const std::string& powershell_err = "") {
    // Needs a name: an unnamed temporary would be destroyed at the end of this statement, before
    // the launcher starts.
    const RunEnvironment environment(*this, powershell_exit, powershell_out, powershell_err);
    auto result = run_process(launcher(), arguments);
    EXPECT_TRUE(result.ok()) << result.error();
    return result.ok() ? *result : ProcessOutput{};
  }

  // Extra arguments follow the log option, so each test reads the transcript from log_ and names
  // only what is special to it.
  ProcessOutput setup(std::vector<std::string> more = {}, int powershell_exit = 0, const std::string& out = "",
                      const std::string& err = "") {
    std::vector<std::string> arguments = {"setup", "--log", text_of(log_)};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return run(arguments, powershell_exit, out, err);
  }

  // The firewall script written out in full, so that a change to the
  // launcher's template cannot also change what this test expects.
  std::string expected_firewall_script() const {
    // Built by appending, not "'" + std::string (GCC 12 workaround).
    std::string exe = "'";
    // The path goes into a single-quoted literal, where PowerShell expands nothing, so a $ in a
    // folder name stays as it is.
    exe += doubled_apostrophes(text_of(game_ / "tessaryn.exe"));
    exe += "'";
    return "$ErrorActionPreference = 'Stop'\n"
           "$exe = " + exe + "\n"
           "Get-NetFirewallRule -DisplayName ('Corvessa: ' + '*') -ErrorAction SilentlyContinue | Remove-NetFirewallRule\n"
           "foreach ($p in 'TCP', 'UDP') {\n"
           "    New-NetFirewallRule -DisplayName ('Corvessa: ' + \"Tessaryn LAN ($p)\") -Direction Inbound `\n"
           "        -Program $exe -Protocol $p -Action Allow -Profile Private | Out-Null\n"
           "    New-NetFirewallRule -DisplayName ('Corvessa: ' + \"Tessaryn virtual network ($p)\") -Direction Inbound `\n"
           "        -Program $exe -Protocol $p -Action Allow -Profile Any -RemoteAddress '10.77.0.0/24' | Out-Null\n"
           "}";
  }

  // The base class is constructed before this member, so scratch_ can be used here.
  fs::path log_ = scratch_ / "setup.log";
};

TEST_F(SetupExe, AllWellPreparesEverythingAndCompletes) {
  register_game();
  // A fixed resolution keeps the expected lines independent of the monitor of the machine running
  // the test.
  const auto result = setup({"--resolution", "1280x1024"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const std::vector<std::string> expected = {
      "Tessaryn in " + install_dir() + ": 2.5 (final patch)",
      "firewall: allowed the game on Private networks and on the virtual network 10.77.0.0/24",
      "display: personal.ini now offers all resolutions",
      "display: profile resolution 1024x768 -> 1280x1024",
      "setup complete",
  };
  const std::string log = read_text(log_);
  EXPECT_EQ(lines_of(log), expected);
  // Standard output carries the same transcript as the log, in the form console_text gives it.
  EXPECT_EQ(result.out, console_text(log));

  // One script, byte for byte, for a path that holds an apostrophe.
  ASSERT_NE(text_of(game_).find('\''), std::string::npos);
  const auto recorded = scripts();
  // Stops the test here if nothing was recorded, since the next line reads the first element.
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0], expected_firewall_script());

  // The settings files keep their CRLF lines; the originals are kept once.
  EXPECT_EQ(read_text(documents_ / "personal.ini"),
            "[Video]\r\nCurrentProfileFile=Ana.profile\r\nAllowAllResolutions=1\r\n");
  // The colour depth goes from 16 to 32 together with the size, although the log line names only
  // width and height.
  EXPECT_EQ(read_text(documents_ / "Ana" / "Ana.profile"),
            "name=\"Ana\"\r\ngraphics_resolution=\"1280 x 1024 x 32\"\r\n");
  // Each backup has the file's full name plus a suffix and holds the text from before the change.
  EXPECT_EQ(read_text(documents_ / "personal.ini.corvessa.bak"), "[Video]\r\nCurrentProfileFile=Ana.profile\r\n");
  EXPECT_EQ(read_text(documents_ / "Ana" / "Ana.profile.corvessa.bak"),
            "name=\"Ana\"\r\ngraphics_resolution=\"1024 x 768 x 16\"\r\n");
  // Each file was written through a temporary file beside it; none is left.
  EXPECT_EQ(testing::names_in(documents_), (std::vector<std::string>{"Ana", "personal.ini", "personal.ini.corvessa.bak"}));
  EXPECT_EQ(testing::names_in(documents_ / "Ana"), (std::vector<std::string>{"Ana.profile", "Ana.profile.corvessa.bak"}));
}

TEST_F(SetupExe, WithoutResolutionTheProfileGetsTheMonitorsMode) {
  register_game();
  DEVMODEW mode{};
  // EnumDisplaySettingsW expects the structure's size to be filled in before the call.
  mode.dmSize = sizeof mode;
  ASSERT_TRUE(::EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &mode));
  const std::string width = std::to_string(mode.dmPelsWidth);
  const std::string height = std::to_string(mode.dmPelsHeight);

  ASSERT_NE(width + "x" + height, "640x480") << "the test needs a mode the profile does not have yet";
  // Replaces the fixture's 1024x768 profile, so that the old size in the log is known and differs
  // from the current mode.
  write_file(documents_ / "Ana" / "Ana.profile", "name=\"Ana\"\r\ngraphics_resolution=\"640 x 480 x 16\"\r\n");

  const auto result = setup();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const auto lines = lines_of(read_text(log_));
  ASSERT_EQ(lines.size(), 5u) << read_text(log_);
  // Index 3 is the profile line, after the game, firewall and personal.ini lines. The count
  // checked above keeps the index in range.
  EXPECT_EQ(lines[3], "display: profile resolution 640x480 -> " + width + "x" + height);
  // Width and height come from the monitor, but the depth is expected to be 32 whatever depth the
  // current mode reports.
  EXPECT_EQ(read_text(documents_ / "Ana" / "Ana.profile"),
            "name=\"Ana\"\r\ngraphics_resolution=\"" + width + " x " + height + " x 32\"\r\n");
}

TEST_F(SetupExe, UnknownVersionIsTheFirstProblemAndTheRestStillRuns) {
  register_game();
  // The registry entry stays valid and only the exe's content changes, so the game is found but
  // its version is not recognised.
  write_file(game_ / "tessaryn.exe", "MZ -- some other build of the game");
  const auto result = setup({"--resolution", "1280x1024"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, console_text("corvessa-launcher failed: 1 problem(s); see above\n"));
  // The problem is listed after the steps that worked, and "setup complete" is absent. The
  // firewall and display lines are the same as in a run without problems.
  const std::vector<std::string> expected = {
      "Tessaryn in " + install_dir() + ": unknown version",
      "firewall: allowed the game on Private networks and on the virtual network 10.77.0.0/24",
      "display: personal.ini now offers all resolutions",
      "display: profile resolution 1024x768 -> 1280x1024",
      "PROBLEM: online play needs the final v2.5 patch (this copy is unknown version). See " + help_link_patch() +
          " for where to get it; install it, then run setup again",
  };
  EXPECT_EQ(lines_of(read_text(log_)), expected);
  EXPECT_EQ(scripts().size(), 1u);
}

// register_game is deliberately not called. Without a game folder there is nothing to allow or
// adjust, so the run ends with a single line instead of one problem for each step.
TEST_F(SetupExe, NoRegistryEntryIsExactlyOneProblemAndRunsNoScript) {
  const auto result = setup();
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, console_text("corvessa-launcher failed: 1 problem(s); see above\n"));
  EXPECT_EQ(lines_of(read_text(log_)),
            std::vector<std::string>{"PROBLEM: Tessaryn is not installed: its registry entry is missing"});
  // No record file means that no script reached PowerShell.
  EXPECT_FALSE(fs::exists(record_));
  EXPECT_EQ(read_text(documents_ / "personal.ini"), "[Video]\r\nCurrentProfileFile=Ana.profile\r\n");
}

// The game is registered, so only the argument can be the cause. Unlike a problem found during
// setup, it is reported by its own message on the error stream instead of a count, and neither the
// log nor the output gets a line.
TEST_F(SetupExe, BadResolutionFailsBeforeAnyCheck) {
  register_game();
  const auto result = setup({"--resolution", "big"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, console_text("corvessa-launcher failed: bad --resolution big, use WxH\n"));
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(read_text(log_), "");
  EXPECT_FALSE(fs::exists(record_));
  EXPECT_EQ(read_text(documents_ / "personal.ini"), "[Video]\r\nCurrentProfileFile=Ana.profile\r\n");
}

TEST_F(SetupExe, FirewallFailureIsAProblemWithTheScriptsOutput) {
  register_game();
  const auto result = setup({"--resolution", "1280x1024"}, 1, "\r\nAccess is denied.\r\n",
                            "New-NetFirewallRule : Access is denied.\r\n");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, console_text("corvessa-launcher failed: 1 problem(s); see above\n"));
  // The line about allowed rules is missing, yet both display lines are there: a failed firewall
  // step does not stop the later ones.
  const std::vector<std::string> expected = {
      "Tessaryn in " + install_dir() + ": 2.5 (final patch)",
      "display: personal.ini now offers all resolutions",
      "display: profile resolution 1024x768 -> 1280x1024",
      "PROBLEM: firewall rules not added (run as administrator?): Access is denied. New-NetFirewallRule : Access is "
      "denied.",
  };
  EXPECT_EQ(lines_of(read_text(log_)), expected);
  const auto recorded = scripts();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0], expected_firewall_script());
}

TEST_F(SetupExe, RemoveRunsTheOneLineScript) {
  // No register_game here: the rules are found by their display name, so removal works without
  // knowing where the game is. The pattern is the one setup uses to clear old rules.
  const auto result = run({"remove"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(scripts(), std::vector<std::string>{"Get-NetFirewallRule -DisplayName ('Corvessa: ' + '*') "
                                                "-ErrorAction SilentlyContinue | Remove-NetFirewallRule"});
}

TEST_F(SetupExe, RemoveRefusesArgumentsAndReportsAFailingScript) {
  // The first two cases are refused before PowerShell is started. In the third the script runs and
  // fails, and its output becomes the message; the blank at the end belongs to the expected text,
  // as the comparison is exact.
  const struct {
    std::vector<std::string> arguments;
    int powershell_exit;
    std::string message;
    bool runs_script;
  } cases[] = {
      {{"remove", "stray"}, 0, "unexpected argument stray", false},
      {{"remove", "--force", "1"}, 0, "unknown option --force", false},
      {{"remove"}, 1, "Access is denied. ", true},
  };
  for (const auto& c : cases) {
    // A record left by an earlier case would make the check for a script run pass or fail wrongly.
    // Removing a file that does not exist is no error, so the first round needs no special case.
    fs::remove(record_);
    const auto result = run(c.arguments, c.powershell_exit, "Access is denied.");
    EXPECT_EQ(result.exit_code, 1) << c.message;
    EXPECT_EQ(result.err, console_text("corvessa-launcher failed: " + c.message + "\n")) << c.message;
    EXPECT_EQ(fs::exists(record_), c.runs_script) << c.message;
  }
}

}  // namespace
}  // namespace corvessa
