// A fake machine for the preparation sequence: a temporary Documents folder,
// a game folder, and a PowerShell that records the scripts it was given.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "support/scratch_folder.hpp"
#include "setup/preparation.hpp"

namespace corvessa::testing_support {

namespace fs = std::filesystem;

using corvessa::testing::read_text;
using corvessa::testing::write_file;

// Tests set the fields below and then run the code under test with system_. Its functions read
// those fields when they are called, so a change made after SetUp still takes effect.
class FakeMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("corvessa-setup-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
             std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    // The name holds the test's name and this object's address; an address can recur in a later
    // run, so leftovers are cleared first.
    fs::remove_all(root_);
    documents_ = root_ / "Documents" / "My Games" / "Tessaryn";
    game_ = root_ / "Games" / "Tessaryn";
    windir_ = root_ / "Windows";
    fs::create_directories(documents_);
    fs::create_directories(game_);
    fs::create_directories(windir_ / "SysWOW64");
    write_file(windir_ / "SysWOW64" / "msxml4.dll", "MZ");
    write_file(game_ / "tessaryn.exe", "not the real game");
    log_path_ = root_ / "setup.log";
    auto log = Log::create(log_path_);
    ASSERT_TRUE(log.ok());
    log_.emplace(*log);

    system_.install_dir = [this]() -> std::optional<std::string> {
      if (!installed_) return std::nullopt;
      return install_dir();
    };
    system_.documents_dir = [this]() -> std::optional<fs::path> {
      if (!has_documents_) return std::nullopt;
      return documents_;
    };
    system_.powershell = [this](std::string_view script) -> Result<std::string> {
      // Recorded before the failure is considered, so a script that fails is in the list too.
      scripts_.emplace_back(script);
      // Stays true once any script has run as the player, whereas display_as_player_ holds only
      // the latest call.
      powershell_as_player_ = powershell_as_player_ || acting_;
      if (powershell_failure_) return fail(*powershell_failure_);
      return std::string();
    };
    // Only WINDIR is ever answered; any other name reads as unset, so the real environment does
    // not leak in.
    system_.env = [this](const std::string& name) -> std::optional<std::string> {
      if (name == "WINDIR" && windir_set_) return windir_.string();
      return std::nullopt;
    };
    system_.display_resolution = [this] {
      display_as_player_ = acting_;
      return display_;
    };
    system_.act_as_player = [this]() -> Result<ActingAsPlayer> {
      if (act_failure_) return fail(*act_failure_);
      acting_ = true;
      // acting_ stays true until ActingAsPlayer calls this back, which lets the other functions
      // tell whether they ran in between.
      return ActingAsPlayer([this] { acting_ = false; });
    };
  }

  // The folder as the registry would hold it: with a separator at its end.
  std::string install_dir() const {
    return game_.string() + static_cast<char>(fs::path::preferred_separator);
  }

  void TearDown() override {
    // The log is let go before its folder is deleted, since Windows normally refuses to remove an
    // open file.
    log_.reset();
    fs::remove_all(root_);
  }

  // Splits at line breaks and drops them: "a\nb\n" gives "a" and "b", with no empty entry at the
  // end.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::string text = read_text(log_path_);
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

  // documents_ is the game's folder below Documents, not Documents itself.
  fs::path root_, documents_, game_, windir_, log_path_;
  std::optional<Log> log_;
  PreparationSystem system_;
  std::vector<std::string> scripts_;
  bool installed_ = true;
  bool has_documents_ = true;
  bool windir_set_ = true;
  // When set, each PowerShell call fails with this text; when empty, calls succeed with empty
  // output.
  std::optional<std::string> powershell_failure_;
  // Empty stands for a monitor whose resolution cannot be read.
  std::optional<Resolution> display_ = Resolution{1920, 1080};
  // Acting as the player: now, and whether PowerShell or the display step
  // ran meanwhile.
  std::optional<std::string> act_failure_;
  bool acting_ = false;
  bool powershell_as_player_ = false;
  bool display_as_player_ = false;
};

}  // namespace corvessa::testing_support
