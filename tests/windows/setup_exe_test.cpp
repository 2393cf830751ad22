// `setup` and `remove` of the shipped exe against a fake installation made
// here: the install folder in the registry written with Wine's own reg.exe, a
// game executable the test build knows (or does not know) as the final patch,
// the game's settings under the prefix's Documents, and a PowerShell stand-in
// beside the exe that records every script it is handed.
//
// The launcher looks for powershell.exe in its own folder first, so the exe
// is copied into a folder of the test's together with the stand-in.
#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "settings/settings.hpp"
#include "system/process.hpp"
#include "system/scratch.hpp"
#include "system/system.hpp"
#include "windows/support.hpp"

#if !defined(CORVESSA_LAUNCHER_UNIX_PATH) || !defined(CORVESSA_FINAL_GAME_UNIX_PATH) || \
    !defined(CORVESSA_FINAL_GAME_KNOWN)
#error "the build names the launcher, the stand-in game and whether the build knows it"
#endif

namespace corvessa {
namespace {

namespace fs = std::filesystem;

constexpr char key_path[] = "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Microsoft Games\\Tessaryn";
constexpr wchar_t key_below_hklm[] = L"SOFTWARE\\WOW6432Node\\Microsoft\\Microsoft Games\\Tessaryn";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_all(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  testing::write_file(path, bytes);
}

std::string text_of(const fs::path& path) { return narrow(path.wstring()); }

std::string console_text(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start) + "<no line feed>");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string doubled_apostrophes(std::string_view text) {
  std::string out;
  for (const char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

class SetupExe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CORVESSA_FINAL_GAME_KNOWN)
        << "this build does not know tests/windows/game/tessaryn-2.5.exe as the final patch; configure it with the "
           "windows preset, which sets CORVESSA_DIGEST_FINAL25 to that file's SHA-256";
    remove_key();
    const auto documents = game_documents_dir();
    ASSERT_TRUE(documents.has_value());
    documents_ = *documents;
    // The prefix is the build's own and its Documents is a folder inside it
    // (cmake/wine-run.sh), so clearing the game's settings there is ours to do.
    fs::remove_all(documents_);

    bin_ = scratch_ / "bin";
    fs::create_directories(bin_);
    fs::copy_file(testing::from_unix_path(CORVESSA_LAUNCHER_UNIX_PATH), bin_ / "corvessa-launcher.exe");
    fs::copy_file(testing::test_folder() / "powershell.exe", bin_ / "powershell.exe");

    // An apostrophe in the install path: the firewall script must quote it.
    game_ = scratch_ / "Bob's Games" / "Tessaryn";
    fs::create_directories(game_);
    fs::copy_file(testing::from_unix_path(CORVESSA_FINAL_GAME_UNIX_PATH), game_ / "tessaryn.exe");

    write_all(scratch_ / "Windows" / "SysWOW64" / "msxml4.dll", "MZ");
    write_all(documents_ / "personal.ini", "[Video]\r\nCurrentProfileFile=Ana.profile\r\n");
    write_all(documents_ / "Ana" / "Ana.profile", "name=\"Ana\"\r\ngraphics_resolution=\"1024 x 768 x 16\"\r\n");

    record_ = scratch_ / "powershell-scripts.bin";
    log_ = scratch_ / "setup.log";
  }

  void TearDown() override {
    remove_key();
    if (!documents_.empty()) fs::remove_all(documents_);
  }

  static void remove_key() { ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, key_below_hklm); }

  // The folder as installers leave it: with a backslash at its end.
  std::string install_dir() const { return text_of(game_) + "\\"; }

  void register_game() {
    const auto reg = find_system_tool("reg");
    ASSERT_TRUE(reg.has_value());
    const auto result = run_process(*reg, {"add", key_path, "/v", "SetupPath", "/t", "REG_SZ", "/d", install_dir(), "/f"});
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_EQ(result->exit_code, 0) << result->out << result->err;
  }

  // Runs the copied exe with the stand-in's behaviour for this run and the
  // test's own Windows folder, where MSXML is present.
  ProcessOutput run(const std::vector<std::string>& arguments, int powershell_exit = 0,
                    const std::string& powershell_out = "", const std::string& powershell_err = "") {
    const testing::ScopedVariable record(L"CORVESSA_POWERSHELL_RECORD", record_.wstring());
    const testing::ScopedVariable code(L"CORVESSA_POWERSHELL_EXIT", widen(std::to_string(powershell_exit)));
    const testing::ScopedVariable out(L"CORVESSA_POWERSHELL_OUT", widen(powershell_out));
    const testing::ScopedVariable err(L"CORVESSA_POWERSHELL_ERR", widen(powershell_err));
    const testing::ScopedVariable windir(L"WINDIR", (scratch_ / "Windows").wstring());
    auto result = run_process(bin_ / "corvessa-launcher.exe", arguments);
    EXPECT_TRUE(result.ok()) << result.error();
    return result.ok() ? *result : ProcessOutput{};
  }

  ProcessOutput setup(std::vector<std::string> more = {}, int powershell_exit = 0, const std::string& out = "",
                      const std::string& err = "") {
    std::vector<std::string> arguments = {"setup", "--log", text_of(log_)};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return run(arguments, powershell_exit, out, err);
  }

  // The scripts the stand-in was handed, in order.
  std::vector<std::string> scripts() const {
    std::vector<std::string> list;
    const std::string bytes = read_all(record_);
    std::size_t start = 0;
    while (start < bytes.size()) {
      const auto end = bytes.find('\0', start);
      list.push_back(bytes.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return list;
  }

  // The firewall script written out in full, so that a change to the
  // launcher's template cannot also change what this test expects.
  std::string expected_firewall_script() const {
    const std::string exe = "'" + doubled_apostrophes(text_of(game_ / "tessaryn.exe")) + "'";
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

  testing::ScratchFolder scratch_;
  fs::path bin_, game_, documents_, record_, log_;
};

TEST_F(SetupExe, AllWellPreparesEverythingAndCompletes) {
  register_game();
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
  const std::string log = read_all(log_);
  EXPECT_EQ(lines_of(log), expected);
  EXPECT_EQ(result.out, console_text(log));

  // One script, byte for byte, for a path that holds an apostrophe.
  ASSERT_NE(text_of(game_).find('\''), std::string::npos);
  const auto recorded = scripts();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0], expected_firewall_script());

  // The settings files keep their CRLF lines; the originals are kept once.
  EXPECT_EQ(read_all(documents_ / "personal.ini"),
            "[Video]\r\nCurrentProfileFile=Ana.profile\r\nAllowAllResolutions=1\r\n");
  EXPECT_EQ(read_all(documents_ / "Ana" / "Ana.profile"),
            "name=\"Ana\"\r\ngraphics_resolution=\"1280 x 1024 x 32\"\r\n");
  EXPECT_EQ(read_all(documents_ / "personal.ini.corvessa.bak"), "[Video]\r\nCurrentProfileFile=Ana.profile\r\n");
}

TEST_F(SetupExe, WithoutResolutionTheProfileGetsTheMonitorsMode) {
  register_game();
  DEVMODEW mode{};
  mode.dmSize = sizeof mode;
  ASSERT_TRUE(::EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &mode));
  const std::string width = std::to_string(mode.dmPelsWidth);
  const std::string height = std::to_string(mode.dmPelsHeight);

  ASSERT_NE(width + "x" + height, "640x480") << "the test needs a mode the profile does not have yet";
  write_all(documents_ / "Ana" / "Ana.profile", "name=\"Ana\"\r\ngraphics_resolution=\"640 x 480 x 16\"\r\n");

  const auto result = setup();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const auto lines = lines_of(read_all(log_));
  ASSERT_EQ(lines.size(), 5u) << read_all(log_);
  EXPECT_EQ(lines[3], "display: profile resolution 640x480 -> " + width + "x" + height);
  EXPECT_EQ(read_all(documents_ / "Ana" / "Ana.profile"),
            "name=\"Ana\"\r\ngraphics_resolution=\"" + width + " x " + height + " x 32\"\r\n");
}

TEST_F(SetupExe, UnknownVersionIsTheFirstProblemAndTheRestStillRuns) {
  register_game();
  write_all(game_ / "tessaryn.exe", "MZ -- some other build of the game");
  const auto result = setup({"--resolution", "1280x1024"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, console_text("corvessa-launcher failed: 1 problem(s); see above\n"));
  const std::vector<std::string> expected = {
      "Tessaryn in " + install_dir() + ": unknown version",
      "firewall: allowed the game on Private networks and on the virtual network 10.77.0.0/24",
      "display: personal.ini now offers all resolutions",
      "display: profile resolution 1024x768 -> 1280x1024",
      "PROBLEM: online play needs the final v2.5 patch (this copy is unknown version). See " + help_link_patch() +
          " for where to get it; install it, then run setup again",
  };
  EXPECT_EQ(lines_of(read_all(log_)), expected);
  EXPECT_EQ(scripts().size(), 1u);
}

TEST_F(SetupExe, NoRegistryEntryIsExactlyOneProblemAndRunsNoScript) {
  const auto result = setup();
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, console_text("corvessa-launcher failed: 1 problem(s); see above\n"));
  EXPECT_EQ(lines_of(read_all(log_)),
            std::vector<std::string>{"PROBLEM: Tessaryn is not installed: its registry entry is missing"});
  EXPECT_FALSE(fs::exists(record_));
  EXPECT_EQ(read_all(documents_ / "personal.ini"), "[Video]\r\nCurrentProfileFile=Ana.profile\r\n");
}

TEST_F(SetupExe, BadResolutionFailsBeforeAnyCheck) {
  register_game();
  const auto result = setup({"--resolution", "big"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, console_text("corvessa-launcher failed: bad --resolution big, use WxH\n"));
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(read_all(log_), "");
  EXPECT_FALSE(fs::exists(record_));
  EXPECT_EQ(read_all(documents_ / "personal.ini"), "[Video]\r\nCurrentProfileFile=Ana.profile\r\n");
}

TEST_F(SetupExe, FirewallFailureIsAProblemWithTheScriptsOutput) {
  register_game();
  const auto result = setup({"--resolution", "1280x1024"}, 1, "\r\nAccess is denied.\r\n",
                            "New-NetFirewallRule : Access is denied.\r\n");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, console_text("corvessa-launcher failed: 1 problem(s); see above\n"));
  const std::vector<std::string> expected = {
      "Tessaryn in " + install_dir() + ": 2.5 (final patch)",
      "display: personal.ini now offers all resolutions",
      "display: profile resolution 1024x768 -> 1280x1024",
      "PROBLEM: firewall rules not added (run as administrator?): Access is denied. New-NetFirewallRule : Access is "
      "denied.",
  };
  EXPECT_EQ(lines_of(read_all(log_)), expected);
  const auto recorded = scripts();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0], expected_firewall_script());
}

TEST_F(SetupExe, RemoveRunsTheOneLineScript) {
  const auto result = run({"remove"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(scripts(), std::vector<std::string>{"Get-NetFirewallRule -DisplayName ('Corvessa: ' + '*') "
                                                "-ErrorAction SilentlyContinue | Remove-NetFirewallRule"});
}

TEST_F(SetupExe, RemoveRefusesArgumentsAndReportsAFailingScript) {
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
    fs::remove(record_);
    const auto result = run(c.arguments, c.powershell_exit, "Access is denied.");
    EXPECT_EQ(result.exit_code, 1) << c.message;
    EXPECT_EQ(result.err, console_text("corvessa-launcher failed: " + c.message + "\n")) << c.message;
    EXPECT_EQ(fs::exists(record_), c.runs_script) << c.message;
  }
}

}  // namespace
}  // namespace corvessa
