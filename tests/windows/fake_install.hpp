// A fake Tessaryn installation for tests of the shipped exe under Wine: the
// install folder in the registry (written with Wine's own reg.exe), a game
// executable the test build knows as the final patch, the game's settings
// under the prefix's Documents, a Windows folder of the test's own with
// MSXML in it, a PowerShell stand-in where Windows keeps powershell.exe that
// records every script it is handed, and a copy of the exe with another
// powershell.exe beside it, one that can only fail: the launcher never runs a
// tool from its own folder, where a player's zip is unpacked.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/win32.hpp"
#include "system/process.hpp"
#include "support/scratch_folder.hpp"
#include "system/system.hpp"
#include "windows/support.hpp"

#if !defined(CORVESSA_LAUNCHER_UNIX_PATH) || !defined(CORVESSA_FINAL_GAME_UNIX_PATH) || \
    !defined(CORVESSA_FINAL_GAME_KNOWN)
#error "the build names the launcher, the stand-in game and whether the build knows it"
#endif

namespace corvessa::testing {

inline std::string text_of(const std::filesystem::path& path) { return narrow(path.wstring()); }

// The C runtime writes the console streams in text mode: each line feed
// reaches the pipe as CR LF.
inline std::string console_text(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

// Lines of a log; a last line without its line feed is marked so that a
// comparison shows it.
inline std::vector<std::string> lines_of(const std::string& text) {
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

class FakeInstall : public ::testing::Test {
 protected:
  static constexpr char key_path[] = "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Microsoft Games\\Tessaryn";
  static constexpr wchar_t key_below_hklm[] = L"SOFTWARE\\WOW6432Node\\Microsoft\\Microsoft Games\\Tessaryn";

  void SetUp() override {
    ASSERT_TRUE(CORVESSA_FINAL_GAME_KNOWN)
        << "this build does not know tests/windows/game/tessaryn-2.5.exe as the final patch; configure it with the "
           "windows preset, which sets CORVESSA_DIGEST_FINAL25 to that file's SHA-256";
    // Wine starts its desktop process the first time a program asks about
    // the display, and that process inherits the asker's inheritable
    // handles for good. Were the launcher the first, the desktop would keep
    // the write end of the test's output pipe open and the test would wait
    // for an end of output that never comes. Asking here makes the test
    // process, which holds no such handle yet, the one that starts it.
    DEVMODEW mode{};
    mode.dmSize = sizeof mode;
    ::EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &mode);

    remove_key();
    const auto documents = game_documents_dir();
    ASSERT_TRUE(documents.has_value());
    documents_ = *documents;
    // The prefix is the build's own and its Documents is a folder inside it
    // (cmake/wine-run.sh), so clearing the game's settings there is ours to do.
    std::filesystem::remove_all(documents_);

    bin_ = scratch_ / "bin";
    std::filesystem::create_directories(bin_);
    std::filesystem::copy_file(from_unix_path(CORVESSA_LAUNCHER_UNIX_PATH), bin_ / "corvessa-launcher.exe");
    ASSERT_EQ(install_powershell_standin(), "");
    // The probe answers PowerShell's arguments with an exit code of its own
    // and records nothing: were it ever run, the firewall step would fail.
    std::filesystem::copy_file(test_folder() / "probe.exe", bin_ / "powershell.exe");

    // An apostrophe in the install path: the firewall script must quote it.
    game_ = scratch_ / "Bob's Games" / "Tessaryn";
    std::filesystem::create_directories(game_);
    std::filesystem::copy_file(from_unix_path(CORVESSA_FINAL_GAME_UNIX_PATH), game_ / "tessaryn.exe");

    write_file(scratch_ / "Windows" / "SysWOW64" / "msxml4.dll", "MZ");
    write_file(documents_ / "personal.ini", "[Video]\r\nCurrentProfileFile=Ana.profile\r\n");
    write_file(documents_ / "Ana" / "Ana.profile", "name=\"Ana\"\r\ngraphics_resolution=\"1024 x 768 x 16\"\r\n");

    record_ = scratch_ / "powershell-scripts.bin";
  }

  void TearDown() override {
    remove_key();
    if (!documents_.empty()) std::filesystem::remove_all(documents_);
  }

  static void remove_key() { ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, key_below_hklm); }

  // The folder as installers leave it: with a backslash at its end.
  std::string install_dir() const { return text_of(game_) + "\\"; }

  void register_game() {
    const auto reg = find_system_tool("reg");
    ASSERT_TRUE(reg.has_value());
    const auto result =
        run_process(*reg, {"add", key_path, "/v", "SetupPath", "/t", "REG_SZ", "/d", install_dir(), "/f"});
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_EQ(result->exit_code, 0) << result->out << result->err;
  }

  std::filesystem::path launcher() const { return bin_ / "corvessa-launcher.exe"; }

  // Variables for the exe's next run (children inherit the test's own): the
  // stand-in's behaviour and the test's Windows folder, where MSXML is.
  struct RunEnvironment {
    RunEnvironment(const FakeInstall& install, int exit, const std::string& out, const std::string& err)
        : record(L"CORVESSA_POWERSHELL_RECORD", install.record_.wstring()),
          code(L"CORVESSA_POWERSHELL_EXIT", widen(std::to_string(exit))),
          stdout_text(L"CORVESSA_POWERSHELL_OUT", widen(out)),
          stderr_text(L"CORVESSA_POWERSHELL_ERR", widen(err)),
          windir(L"WINDIR", (install.scratch_ / "Windows").wstring()) {}
    ScopedVariable record, code, stdout_text, stderr_text, windir;
  };

  // The scripts the stand-in was handed, in order.
  std::vector<std::string> scripts() const {
    std::vector<std::string> list;
    const std::string bytes = read_text(record_);
    std::size_t start = 0;
    while (start < bytes.size()) {
      const auto end = bytes.find('\0', start);
      list.push_back(bytes.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return list;
  }

  ScratchFolder scratch_;
  std::filesystem::path bin_, game_, documents_, record_;
};

}  // namespace corvessa::testing
