/*
 * Checks the file digests against known SHA-256 values, the wording of errors and the place of the
 * game's documents folder. The plain digest function is pinned to published values first; the
 * holding variant is then compared with it, for success and for failure alike. Files live in a
 * ScratchFolder that is removed when the test ends.
 */
#include <gtest/gtest.h>

#include "system/system.hpp"
#include "support/scratch_folder.hpp"

namespace corvessa {
namespace {

using testing::ScratchFolder;
using testing::write_file;

TEST(FileSha256Hex, GivesTheKnownDigestsOfSmallFiles) {
  ScratchFolder folder;
  const struct {
    std::string_view content;
    std::string_view digest;
  } cases[] = {
      // SHA-256 of no bytes, and of "abc" (FIPS 180-4 example).
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) {
    // Both cases reuse one path, and write_file truncates, so the second digest must come from the
    // new content.
    const auto path = folder / "tessaryn.exe";
    write_file(path, c.content);
    const auto result = file_sha256_hex(path);
    EXPECT_FALSE(result.error) << result.error.message();
    EXPECT_EQ(result.hex, c.digest);
  }
}

TEST(FileSha256Hex, MissingFileGivesTheSystemError) {
  ScratchFolder folder;
  const auto result = file_sha256_hex(folder / "no such file.exe");
  EXPECT_TRUE(result.error);
  EXPECT_TRUE(result.hex.empty());
  EXPECT_FALSE(error_text(result.error).empty());
}

TEST(HoldFileSha256Hex, GivesTheSameDigestAndHoldsOnlyOnSuccess) {
  ScratchFolder folder;
  const auto path = folder / "wintun.dll";
  // This makes 3,145,733 bytes, not a multiple of any larger power-of-two block, so a reader
  // working in blocks meets a short last one.
  write_file(path, std::string(3 * 1024 * 1024 + 5, 'w'));
  const auto held = hold_file_sha256_hex(path);
  EXPECT_FALSE(held.error) << held.error.message();
  EXPECT_EQ(held.hex, file_sha256_hex(path).hex);
  EXPECT_NE(held.hold, nullptr);

  // A missing file, and a folder (which Linux opens and then cannot read).
  for (const auto& unreadable : {folder / "none.dll", folder.path()}) {
    const auto failed = hold_file_sha256_hex(unreadable);
    EXPECT_TRUE(failed.error) << unreadable;
    EXPECT_EQ(failed.error, file_sha256_hex(unreadable).error) << unreadable;
    EXPECT_TRUE(failed.hex.empty()) << unreadable;
    EXPECT_EQ(failed.hold, nullptr) << unreadable;
  }
}

TEST(ErrorText, IsOneLineOfSystemWording) {
  // Portable codes and a raw system number must both come out as one trimmed line.
  for (const std::error_code error : {std::make_error_code(std::errc::no_such_file_or_directory),
                                      std::make_error_code(std::errc::permission_denied),
                                      std::error_code(2, std::system_category())}) {
    const std::string text = error_text(error);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_NE(text.back(), ' ') << text;
  }
}

TEST(GameDocumentsDir, IsMyGamesTessarynUnderDocuments) {
  const auto documents = documents_dir();
  const auto game = game_documents_dir();
  // Both present or both absent: an account without a documents folder passes with nothing more to
  // compare.
  ASSERT_EQ(documents.has_value(), game.has_value());
  if (documents) {
    EXPECT_EQ(*game, *documents / "My Games" / "Tessaryn");
  }
}

}  // namespace
}  // namespace corvessa
