// The file helpers on both platforms: a rewrite is whole or absent, a backup
// never replaces anything, and no temporary file outlives a call.
#include "common/file.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "support/scratch_folder.hpp"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::ScratchFolder;

// A failed read marks the test as failed here without stopping it, then hands back an empty
// string. The "an empty text" case therefore cannot pass on an unreadable file, even though the
// fallback equals the text it expects.
std::string read_all(const fs::path& path) {
  auto bytes = read_file(path);
  EXPECT_TRUE(bytes.ok()) << path.string() << ": " << bytes.error();
  return bytes ? *bytes : std::string();
}

TEST(ReplaceFile, LeavesTheNewBytesAndNothingElse) {
  const struct {
    const char* name;
    std::optional<std::string> before;  // nothing: no file yet
    std::string after;
  } cases[] = {
      {"a new file", std::nullopt, "relay=ws://127.0.0.1:7710/\n"},
      {"a longer text", "a=1\n", "a=1\r\nname=Zo\xC3\xAB\r\n"},
      {"a shorter text", std::string(100000, 'x'), "x"},
      {"an empty text", "AllowAllResolutions=0\n", ""},
      {"bytes that are no text", "old", std::string("\0\xFF\r\n\0", 5)},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps one case's files out of the next case's listing.
    const ScratchFolder folder;
    const fs::path file = folder / "launcher.ini";
    if (c.before) testing::write_file(file, *c.before);
    const Status written = replace_file(file, c.after);
    ASSERT_TRUE(written.ok()) << c.name << ": " << written.error();
    EXPECT_EQ(read_all(file), c.after) << c.name;
    // Reading back would not notice a temporary file left beside the target, so the folder's
    // listing is compared as well.
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"launcher.ini"}) << c.name;
  }
}

TEST(ReplaceFile, AFolderInTheWayIsAFailureThatLeavesNoTrace) {
  const ScratchFolder folder;
  // The nested folder lets the last check tell a refused write from one that cleared the obstacle
  // away. `names_in` is expected to give only direct children, so `inside` is missing from the
  // list below.
  fs::create_directories(folder / "personal.ini" / "inside");
  const Status written = replace_file(folder / "personal.ini", "AllowAllResolutions=1\n");
  ASSERT_FALSE(written.ok());
  EXPECT_FALSE(written.error().empty());
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"personal.ini"});
  EXPECT_TRUE(fs::is_directory(folder / "personal.ini" / "inside"));
}

TEST(ReplaceFile, AMissingFolderIsAFailure) {
  const ScratchFolder folder;
  const Status written = replace_file(folder / "missing" / "launcher.ini", "relay=ws://r/\n");
  ASSERT_FALSE(written.ok());
  EXPECT_FALSE(written.error().empty());
  // An empty listing also shows that the parent folder was not created on the way to the failure.
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{});
}

TEST(CopyToNewFile, CopiesOnceAndNeverReplaces) {
  const ScratchFolder folder;
  // The length is passed explicitly because construction from a plain literal would stop at the
  // embedded NUL and lose "end".
  const std::string original("[Video]\r\nCurrentProfileFile=Ana.profile\r\n\0end", 46);
  testing::write_file(folder / "personal.ini", original);
  ASSERT_TRUE(copy_to_new_file(folder / "personal.ini", folder / "personal.ini.corvessa.bak").ok());
  EXPECT_EQ(read_all(folder / "personal.ini.corvessa.bak"), original);

  // With the source unchanged, a second copy that overwrote the backup would look the same as one
  // that was refused.
  testing::write_file(folder / "personal.ini", "changed since");
  const Status again = copy_to_new_file(folder / "personal.ini", folder / "personal.ini.corvessa.bak");
  ASSERT_FALSE(again.ok());
  EXPECT_FALSE(again.error().empty());
  EXPECT_EQ(read_all(folder / "personal.ini.corvessa.bak"), original);
  EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"personal.ini", "personal.ini.corvessa.bak"}));
}

TEST(CopyToNewFile, AMissingSourceCreatesNothing) {
  const ScratchFolder folder;
  const Status copied = copy_to_new_file(folder / "personal.ini", folder / "personal.ini.corvessa.bak");
  ASSERT_FALSE(copied.ok());
  EXPECT_FALSE(copied.error().empty());
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvessa
