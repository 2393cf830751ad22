/*
 * Runs prepare_game against a simulated machine and compares its returned result, its log and the
 * files it leaves with fixed expectations. Tests bend a condition through the fixture's members,
 * call run(), then read back problems, log_lines(), scripts_ and the two settings files. The
 * expectations divide trouble in two: a missing installation or an unreadable executable makes the
 * whole Result an error and no firewall script is run, whereas an unknown version, missing MSXML,
 * a refused firewall or failed display step becomes an entry in problems. Files and log carry over
 * between two run() calls of one test.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "settings/settings.hpp"

namespace corvessa {
namespace {

using testing_support::FakeMachine;
using testing::read_text;
using testing::write_file;

class Prepare : public FakeMachine {
 protected:
  void SetUp() override {
    FakeMachine::SetUp();
    // This fake installation is "the final patch" unless a test says otherwise.
    system_.classify = [this](std::string_view) { return version_; };
    // The ini names the profile by file name alone; the file itself sits in a folder called after
    // the player, so the display step has to find Ana.profile under Ana.
    write_file(documents_ / "personal.ini", "[Video]\nCurrentProfileFile=Ana.profile\n");
    write_file(documents_ / "Ana" / "Ana.profile", "name=\"Ana\"\ngraphics_resolution=\"1024 x 768 x 16\"\n");
  }

  // Left out, the resolution is picked by the preparation, and the tests expect that to be
  // 1920x1080 on this machine.
  Result<PreparedGame> run(std::optional<Resolution> resolution = std::nullopt) {
    return prepare_game(*log_, resolution, system_);
  }

  // The classifier reads this through the captured this pointer when it is called, so a test can
  // still change it after SetUp.
  GameVersion version_ = GameVersion::FinalPatch25;
};

TEST_F(Prepare, AllWellLogsFindingsAndHasNoProblems) {
  const auto prepared = run();
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  EXPECT_TRUE(prepared->problems.empty());
  EXPECT_EQ(prepared->executable, game_ / "tessaryn.exe");
  const std::vector<std::string> expected = {
      "Tessaryn in " + install_dir() + ": 2.5 (final patch)",
      "firewall: allowed the game on Private networks and on the virtual network 10.77.0.0/24",
      "display: personal.ini now offers all resolutions",
      "display: profile resolution 1024x768 -> 1920x1080",
  };
  EXPECT_EQ(log_lines(), expected);
  ASSERT_EQ(scripts_.size(), 1u);
  // The expected script comes from firewall_script itself, so this proves which executable was
  // passed, not what the script says.
  EXPECT_EQ(scripts_[0], firewall_script(game_ / "tessaryn.exe"));
  EXPECT_EQ(read_text(documents_ / "personal.ini"), "[Video]\nCurrentProfileFile=Ana.profile\nAllowAllResolutions=1\n");
  // The rewrite replaces the third number as well: 16 becomes 32.
  EXPECT_EQ(read_text(documents_ / "Ana" / "Ana.profile"), "name=\"Ana\"\ngraphics_resolution=\"1920 x 1080 x 32\"\n");
}

TEST_F(Prepare, SecondRunChangesNothingAndSaysAlready) {
  ASSERT_TRUE(run().ok());
  const auto personal = read_text(documents_ / "personal.ini");
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(read_text(documents_ / "personal.ini"), personal);
  const auto lines = log_lines();
  // Has to be fatal: with fewer than two lines, the unsigned size() - 2 below would wrap round and
  // index out of range.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "display: personal.ini already offers all resolutions");
  EXPECT_EQ(lines.back(), "display: profile already at 1920x1080 (or has no resolution)");
}

TEST_F(Prepare, NotInstalledIsFatalAndRunsNothingElse) {
  installed_ = false;
  const auto prepared = run();
  ASSERT_FALSE(prepared.ok());
  EXPECT_EQ(prepared.error(), "Tessaryn is not installed: its registry entry is missing");
  EXPECT_TRUE(scripts_.empty());
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(Prepare, UnreadableExecutableIsFatal) {
  std::filesystem::remove(game_ / "tessaryn.exe");
  const auto prepared = run();
  ASSERT_FALSE(prepared.ok());
  // rfind with position 0 matches only at the start, so this is a prefix test; what follows the
  // colon is the system's own wording.
  EXPECT_EQ(prepared.error().rfind("cannot read " + (game_ / "tessaryn.exe").string() + ": ", 0), 0u)
      << prepared.error();
  EXPECT_TRUE(scripts_.empty());
}

TEST_F(Prepare, UnknownVersionIsTheFirstProblemAndEverythingStillRuns) {
  version_ = GameVersion::Unknown;
  // Brings in the second problem, the MSXML one, to show that version trouble does not hide it and
  // is listed before it.
  windir_set_ = false;
  const auto prepared = run();
  ASSERT_TRUE(prepared.ok());
  ASSERT_EQ(prepared->problems.size(), 2u);
  EXPECT_EQ(prepared->problems[0],
            "online play needs the final v2.5 patch (this copy is unknown version). See " + help_link_patch() +
                " for where to get it; install it, then run setup again");
  EXPECT_EQ(prepared->problems[1],
            "MSXML 4.0 is missing; the game needs it. Install msxmlenu.msi from the game disc, or see " +
                help_link_problems());
  EXPECT_EQ(scripts_.size(), 1u);  // firewall still done
  EXPECT_EQ(log_lines().front(), "Tessaryn in " + install_dir() + ": unknown version");
  EXPECT_EQ(log_lines().back(), "display: profile resolution 1024x768 -> 1920x1080");
}

TEST_F(Prepare, MissingSysWow64GivesTheMsxmlProblem) {
  std::filesystem::remove_all(windir_ / "SysWOW64");
  const auto prepared = run();
  ASSERT_TRUE(prepared.ok());
  ASSERT_EQ(prepared->problems.size(), 1u);
  EXPECT_EQ(prepared->problems[0].rfind("MSXML 4.0 is missing", 0), 0u);
}

TEST_F(Prepare, FirewallFailureIsAProblemWithTheScriptsOutput) {
  powershell_failure_ = "Access is denied. New-NetFirewallRule : Access is denied.";
  const auto prepared = run();
  ASSERT_TRUE(prepared.ok());
  ASSERT_EQ(prepared->problems.size(), 1u);
  EXPECT_EQ(prepared->problems[0],
            "firewall rules not added (run as administrator?): Access is denied. New-NetFirewallRule : Access is denied.");
  // The display step still ran.
  EXPECT_EQ(log_lines().back(), "display: profile resolution 1024x768 -> 1920x1080");
}

TEST_F(Prepare, TheGamesSettingsAreEditedAsThePlayerAndTheFirewallWithOurRights) {
  const std::string player_ini = read_text(documents_ / "personal.ini");
  act_failure_ = "cannot act as PC\\ana: Access is denied";
  // Just the display step is refused here, so exactly one problem is expected and the ini must
  // stay byte for byte as read above.
  const auto refused = run();
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->problems,
            std::vector<std::string>{"display settings not changed: cannot act as PC\\ana: Access is denied"});
  EXPECT_EQ(read_text(documents_ / "personal.ini"), player_ini) << "nothing is edited with the launcher's rights";

  act_failure_.reset();
  const auto prepared = run();
  ASSERT_TRUE(prepared.ok());
  EXPECT_TRUE(prepared->problems.empty());
  EXPECT_TRUE(display_as_player_);
  EXPECT_FALSE(powershell_as_player_);
  EXPECT_FALSE(acting_) << "the scope ended with the preparation";
}

TEST_F(Prepare, NoDocumentsFolderIsAProblem) {
  has_documents_ = false;
  const auto prepared = run();
  ASSERT_TRUE(prepared.ok());
  EXPECT_EQ(prepared->problems, std::vector<std::string>{"cannot find the Documents folder"});
}

TEST_F(Prepare, DisplayFailureDropsItsNotesButKeepsWhatWasWritten) {
  // personal.ini gets rewritten, then the profile cannot be written.
  std::filesystem::remove_all(documents_ / "Ana");
  std::filesystem::create_directories(documents_ / "Ana" / "Ana.profile");  // a folder where the file should be
  const auto prepared = run(Resolution{1280, 1024});
  ASSERT_TRUE(prepared.ok());
  ASSERT_EQ(prepared->problems.size(), 1u);
  EXPECT_EQ(prepared->problems[0].rfind("display settings not changed: cannot read " +
                                            (documents_ / "Ana" / "Ana.profile").string() + ": ",
                                        0),
            0u)
      << prepared->problems[0];
  EXPECT_EQ(read_text(documents_ / "personal.ini"), "[Video]\nCurrentProfileFile=Ana.profile\nAllowAllResolutions=1\n");
  // The note about personal.ini is absent although the file did change: a display step that fails
  // logs none of its findings, and the problem entry stands in their place.
  for (const auto& line : log_lines()) EXPECT_EQ(line.rfind("display:", 0), std::string::npos) << line;
}

// On a platform where a backslash is an ordinary file name character, joining with / would add a
// slash after the one already there; the last case pins that down.
TEST_F(Prepare, ExecutablePathSeparators) {
  EXPECT_EQ(game_executable_path("/games/Tessaryn/"), std::filesystem::path("/games/Tessaryn/tessaryn.exe"));
  EXPECT_EQ(game_executable_path("/games/Tessaryn"), std::filesystem::path("/games/Tessaryn/tessaryn.exe"));
  // A folder written with a backslash at its end gets no second separator.
  EXPECT_EQ(game_executable_path("C:\\Games\\Tessaryn\\").string(), "C:\\Games\\Tessaryn\\tessaryn.exe");
}

}  // namespace
}  // namespace corvessa
