/*
 * Checks the Linux side of the system helpers against evidence from outside them. File hashes are
 * compared with the sha256sum tool, and folder lookups with variables and a user-dirs.dirs file
 * that each test sets up itself. The fixture clears the variables first, so a folder test sees
 * only the values it sets. The last test pins the fixed answers given for features that Linux does
 * not offer here.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "system/environment_linux.hpp"
#include "support/scratch_folder.hpp"
#include "system/system.hpp"

namespace corvessa {
namespace {

using testing::ScopedEnvironment;
using testing::ScratchFolder;
using testing::write_file;

// What the sha256sum tool says about the file.
std::string sha256sum_of(const std::filesystem::path& path) {
  // The single quotes keep the blank in a name such as "game 1.exe" from splitting the argument;
  // the path must hold no apostrophe of its own.
  const std::string command = "sha256sum '" + path.string() + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char digest[65] = {};
  // The tool prints 64 hex digits before the file name, so the read stops there. If the tool
  // cannot run, fewer bytes arrive and the caller's length check stops the test.
  const std::size_t n = std::fread(digest, 1, 64, pipe);
  ::pclose(pipe);
  return std::string(digest, n);
}

TEST(FileSha256Hex, AgreesWithSha256sumAroundTheChunkSize) {
  ScratchFolder folder;
  constexpr std::size_t mebibyte = 1024 * 1024;
  std::mt19937 random(7);
  // The largest case is 3145745 bytes: three whole mebibytes and a tail of 17, so a last partial
  // read has to be hashed too.
  std::string content(3 * mebibyte + 17, '\0');
  for (auto& byte : content) byte = static_cast<char>(random());
  for (const std::size_t size : {std::size_t{1}, mebibyte - 1, mebibyte, mebibyte + 1, 2 * mebibyte,
                                 content.size()}) {
    const auto path = folder / ("game " + std::to_string(size) + ".exe");
    write_file(path, std::string_view(content).substr(0, size));
    const auto expected = sha256sum_of(path);
    ASSERT_EQ(expected.size(), 64u);
    const auto result = file_sha256_hex(path);
    EXPECT_FALSE(result.error) << result.error.message();
    EXPECT_EQ(result.hex, expected) << size << " bytes";
  }
}

TEST(FileSha256Hex, HandsBackTheSystemsError) {
  ScratchFolder folder;
  // Linux lets a folder be opened for reading and fails only at the read, so the second case needs
  // read errors reported as well as open errors.
  const struct {
    std::filesystem::path path;
    std::errc error;
  } cases[] = {
      {folder / "missing.exe", std::errc::no_such_file_or_directory},
      {folder.path(), std::errc::is_a_directory},
      {folder / "missing" / "tessaryn.exe", std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    const auto result = file_sha256_hex(c.path);
    // Comparing error codes also compares their categories: the same number under system_category
    // would not match.
    EXPECT_EQ(result.error, std::make_error_code(c.error)) << c.path;
    EXPECT_EQ(error_text(result.error), std::make_error_code(c.error).message());
    EXPECT_TRUE(result.hex.empty());
  }
}

class KnownFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) environment_.set(name, std::nullopt);
  }
  void write_user_dirs(const std::filesystem::path& config, std::string_view text) {
    std::filesystem::create_directories(config);
    write_file(config / "user-dirs.dirs", text);
  }

  // Members are destroyed in reverse order, so environment_ goes before the folder its values
  // point into.
  ScratchFolder folder_;
  ScopedEnvironment environment_;
};

TEST_F(KnownFolders, FollowTheXdgFoldersUnderHome) {
  // This folder is never created, so the lookups must answer without checking that it exists.
  const auto home = folder_ / "home";
  environment_.set("HOME", home.string());
  EXPECT_EQ(documents_dir(), home / "Documents");
  EXPECT_EQ(game_documents_dir(), home / "Documents" / "My Games" / "Tessaryn");
  EXPECT_EQ(local_app_data_dir(), home / ".local" / "share");

  environment_.set("XDG_DATA_HOME", (folder_ / "data").string());
  EXPECT_EQ(local_app_data_dir(), folder_ / "data");
  // The XDG rules say relative values are to be ignored.
  environment_.set("XDG_DATA_HOME", "relative/data");
  EXPECT_EQ(local_app_data_dir(), home / ".local" / "share");
}

TEST_F(KnownFolders, AreAbsentWithoutHome) {
  EXPECT_EQ(documents_dir(), std::nullopt);
  EXPECT_EQ(game_documents_dir(), std::nullopt);
  EXPECT_EQ(local_app_data_dir(), std::nullopt);
  // An empty or relative HOME counts as none; otherwise the result would depend on the working
  // directory.
  for (const char* home : {"", "relative/home"}) {
    environment_.set("HOME", std::string(home));
    EXPECT_EQ(documents_dir(), std::nullopt) << home;
    EXPECT_EQ(local_app_data_dir(), std::nullopt) << home;
  }
}

TEST_F(KnownFolders, DocumentsComeFromUserDirsWhenRecorded) {
  const auto home = folder_ / "home";
  environment_.set("HOME", home.string());
  // $HOME counts only as a whole name, followed by a slash or the closing quote: a bare prefix
  // swap would turn $HOMEWORK/x into the home path plus WORK/x.
  const struct {
    std::string_view file;
    std::filesystem::path documents;
  } cases[] = {
      {"XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", home / "Dokumente"},
      {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n  XDG_DOCUMENTS_DIR=\"/srv/docs\"\n",
       "/srv/docs"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Docs\\\"\"\n", home / "My \"Docs\""},
      {"XDG_DOCUMENTS_DIR=\"$HOME/a\"\nXDG_DOCUMENTS_DIR=\"$HOME/b\"\n", home / "b"},  // last one wins
      {"XDG_DOCUMENTS_DIR=\"$HOME\"\n", home},
      // Not what xdg-user-dirs writes: ignored, the default stands.
      {"XDG_DOCUMENTS_DIR=\"relative\"\n", home / "Documents"},
      {"XDG_DOCUMENTS_DIR=$HOME/unquoted\n", home / "Documents"},
      {"XDG_DOCUMENTS_DIR=\"$HOMEWORK/x\"\n", home / "Documents"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/unclosed\n", home / "Documents"},
      {"", home / "Documents"},
  };
  // Each row rewrites the same file, so documents_dir must read it afresh on every call; a
  // remembered first answer would fail the second row.
  for (const auto& c : cases) {
    write_user_dirs(home / ".config", c.file);
    EXPECT_EQ(documents_dir(), c.documents) << c.file;
  }

  // XDG_CONFIG_HOME moves the file.
  write_user_dirs(home / ".config", "XDG_DOCUMENTS_DIR=\"$HOME/default-config\"\n");
  // Both files now exist with different values, so the answer shows which one was read.
  write_user_dirs(folder_ / "config", "XDG_DOCUMENTS_DIR=\"$HOME/own-config\"\n");
  environment_.set("XDG_CONFIG_HOME", (folder_ / "config").string());
  EXPECT_EQ(documents_dir(), home / "own-config");
}

TEST(LinuxStandIns, HaveNoInstallNoDisplayModeAndNoElevation) {
  EXPECT_EQ(game_install_dir(), std::nullopt);
  EXPECT_EQ(current_display_resolution(), std::nullopt);
  const std::string arguments[] = {"--room", "my room"};
  for (const auto list : {std::span<const std::string>(), std::span<const std::string>(arguments)}) {
    const auto status = relaunch_elevated(list);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "admin rights are needed to create the virtual network adapter");
  }
}

}  // namespace
}  // namespace corvessa
