// The file helpers under Windows: failures read in Windows' own words (in
// the player's language), like every other failure the launcher reports,
// and a read-only file stays as the player marked it.
#include <gtest/gtest.h>

#include <windows.h>

#include <functional>

#include "common/file.hpp"
#include "common/win32.hpp"
#include "support/scratch_folder.hpp"
#include "windows/support.hpp"

namespace corvessa {
namespace {

using testing::names_in;
using testing::ScratchFolder;

// Sets the read-only mark for one scope; the scratch folder cannot be
// removed while it is there.
class ReadOnlyMark {
 public:
  explicit ReadOnlyMark(std::filesystem::path path) : path_(std::move(path)) {
    EXPECT_TRUE(::SetFileAttributesW(path_.c_str(), FILE_ATTRIBUTE_READONLY));
  }
  ~ReadOnlyMark() { ::SetFileAttributesW(path_.c_str(), FILE_ATTRIBUTE_NORMAL); }
  ReadOnlyMark(const ReadOnlyMark&) = delete;
  ReadOnlyMark& operator=(const ReadOnlyMark&) = delete;

 private:
  std::filesystem::path path_;
};

std::string read_back(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  return bytes ? *bytes : "<unreadable: " + bytes.error() + ">";
}

TEST(FileHelpersWindows, FailuresAreWindowsOwnTexts) {
  const ScratchFolder folder;
  testing::write_file(folder / "launcher.ini", "relay=ws://r/\r\n");
  testing::write_file(folder / "personal.ini.corvessa.bak", "first backup");
  const ReadOnlyMark read_only(folder / "launcher.ini");
  const struct {
    const char* name;
    std::function<Status()> call;
    DWORD code;
  } cases[] = {
      {"rewriting a read-only file", [&] { return replace_file(folder / "launcher.ini", "relay=ws://r/\r\nname=Ana\r\n"); },
       ERROR_ACCESS_DENIED},
      {"reading a missing file",
       [&]() -> Status {
         auto bytes = read_file(folder / "missing.ini");
         return bytes ? Status() : Status(bytes.failure());
       },
       ERROR_FILE_NOT_FOUND},
      {"writing into a missing folder", [&] { return replace_file(folder / "missing" / "launcher.ini", "x"); },
       ERROR_PATH_NOT_FOUND},
      {"a backup where one exists",
       [&] { return copy_to_new_file(folder / "launcher.ini", folder / "personal.ini.corvessa.bak"); },
       ERROR_ALREADY_EXISTS},
  };
  for (const auto& c : cases) {
    const Status outcome = c.call();
    ASSERT_FALSE(outcome.ok()) << c.name;
    EXPECT_EQ(outcome.error(), win32_error_text(c.code)) << c.name;
  }
  // The C runtime's wording is what a player must no longer see.
  EXPECT_NE(win32_error_text(ERROR_ACCESS_DENIED), "Permission denied");
  EXPECT_EQ(read_back(folder / "launcher.ini"), "relay=ws://r/\r\n");
  EXPECT_EQ(read_back(folder / "personal.ini.corvessa.bak"), "first backup");
  EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"launcher.ini", "personal.ini.corvessa.bak"}));
}

// A French player reads why launcher.ini was not written in French, with
// its accents (the run CTest makes under Wine's French locale).
TEST(FileHelpersWindows, AFrenchPlayerReadsTheSystemsFrench) {
  if (!testing::french_run()) GTEST_SKIP() << "runs in the French-locale entry of CTest";
  const ScratchFolder folder;
  testing::write_file(folder / "launcher.ini", "relay=ws://r/\r\n");
  const ReadOnlyMark read_only(folder / "launcher.ini");
  const Status outcome = replace_file(folder / "launcher.ini", "relay=ws://r/\r\nname=Zo\xC3\xAB\r\n");
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "Acc\xC3\xA8s refus\xC3\xA9");
}

}  // namespace
}  // namespace corvessa
