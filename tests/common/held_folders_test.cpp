#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/held_folders.hpp"
#include "common/text.hpp"
#include "support/scratch_folder.hpp"

namespace corvessa {
namespace {

namespace fs = std::filesystem;

// A symbolic link to a folder, or false where the system makes none (Wine's
// CreateSymbolicLinkW says yes and makes nothing; tests/windows plants the
// Unix link Wine shows).
bool plant_link(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  fs::create_directory_symlink(target, link, ec);
  return !ec && fs::is_symlink(link, ec);
}

TEST(HoldFolders, CreatesWhatIsMissingOnlyWhenAskedAndTakesTheBaseAsItIs) {
  const testing::ScratchFolder scratch;
  const fs::path base = scratch / "Local";
  fs::create_directories(base);

  const auto missing = hold_folders(base, fs::path("Corvessa") / "logs", false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("cannot open " + path_to_utf8(base / "Corvessa") + ": ", 0), 0u) << missing.error();

  const auto held = hold_folders(base, fs::path("Corvessa") / "logs", true);
  ASSERT_TRUE(held.ok()) << held.error();
  EXPECT_TRUE(fs::is_directory(base / "Corvessa" / "logs"));
  EXPECT_TRUE(hold_folders(base, fs::path("Corvessa") / "logs", false).ok());

  // The player may have put the base itself anywhere.
  if (!plant_link(base, scratch / "moved")) GTEST_SKIP() << "no symbolic links here";
  EXPECT_TRUE(hold_folders(scratch / "moved", fs::path("Corvessa") / "logs", false).ok());
}

TEST(HoldFolders, ALinkAnywhereBelowTheBaseIsRefusedAndNothingIsMadeWhereItLeads) {
  const struct {
    const char* why;
    fs::path linked;  // which folder below the base is a link
  } cases[] = {
      {"the first folder", "Corvessa"},
      {"the last folder", fs::path("Corvessa") / "logs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const testing::ScratchFolder scratch;
    const fs::path base = scratch / "Local";
    const fs::path elsewhere = scratch / "System32";
    fs::create_directories(base / c.linked.parent_path());
    fs::create_directories(elsewhere);
    if (!plant_link(elsewhere, base / c.linked)) GTEST_SKIP() << "no symbolic links here";

    const auto held = hold_folders(base, fs::path("Corvessa") / "logs" / "today", true);
    ASSERT_FALSE(held.ok());
    EXPECT_EQ(held.error(), path_to_utf8(base / c.linked) +
                                " is a junction or symbolic link; the launcher does not follow links in the "
                                "player's folders");
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
}

}  // namespace
}  // namespace corvessa
