// The file helpers against a write that fails half way (a file size limit
// stands in for a disk that fills up), and the owner and permissions a
// replaced file keeps when root rewrites a player's file.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "common/file.hpp"
#include "common/in_child_linux.hpp"
#include "support/scratch_folder.hpp"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using testing::in_child;
using testing::limit_file_size;
using testing::names_in;
using testing::ScratchFolder;

std::string read_all(const fs::path& path) {
  auto bytes = read_file(path);
  return bytes ? *bytes : "<unreadable: " + bytes.error() + ">";
}

TEST(FileWrittenHalfWay, LeavesTheOriginalAndNoTemporaryFile) {
  const std::string original(1000, 'o');
  const std::string longer(3000, 'n');
  const struct {
    const char* name;
    std::optional<std::string> before;  // nothing: no file yet
    std::function<Status(const fs::path& folder)> write;
    std::vector<std::string> left;  // what the folder holds afterwards
  } cases[] = {
      {"replacing a file", original,
       [&](const fs::path& folder) { return replace_file(folder / "launcher.ini", longer); }, {"launcher.ini"}},
      {"creating a file", std::nullopt,
       [&](const fs::path& folder) { return replace_file(folder / "launcher.ini", longer); }, {}},
      {"copying to a backup", longer,
       [&](const fs::path& folder) {
         return copy_to_new_file(folder / "launcher.ini", folder / "launcher.ini.corvessa.bak");
       },
       {"launcher.ini"}},
  };
  for (const auto& c : cases) {
    const ScratchFolder folder;
    if (c.before) testing::write_file(folder / "launcher.ini", *c.before);
    const Status outcome = in_child([] { limit_file_size(2000); }, [&] { return c.write(folder.path()); });
    ASSERT_FALSE(outcome.ok()) << c.name;
    EXPECT_EQ(outcome.error(), "File too large") << c.name;
    EXPECT_EQ(names_in(folder.path()), c.left) << c.name;
    if (c.before) {
      EXPECT_EQ(read_all(folder / "launcher.ini"), *c.before) << c.name;
    }
  }
}

class ReplaceFileAsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, as the launcher has";
  }
  static constexpr uid_t nobody = 65534;
};

TEST_F(ReplaceFileAsRoot, TheFileKeepsItsOwnerAndPermissions) {
  const ScratchFolder folder;
  const fs::path file = folder / "personal.ini";
  testing::write_file(file, "AllowAllResolutions=0\n");
  ASSERT_EQ(::chown(file.c_str(), nobody, nobody), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_TRUE(replace_file(file, "AllowAllResolutions=1\n").ok());
  struct stat info;
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, nobody);
  EXPECT_EQ(info.st_gid, nobody);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(read_all(file), "AllowAllResolutions=1\n");

  // The backup of a player's file is the player's too.
  ASSERT_TRUE(copy_to_new_file(file, folder / "personal.ini.corvessa.bak").ok());
  ASSERT_EQ(::stat((folder / "personal.ini.corvessa.bak").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, nobody);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST_F(ReplaceFileAsRoot, AReadOnlyFileStaysAsItIsForAnotherUser) {
  // A folder the other user may write to, so only our own check stands
  // between the rename and the read-only file.
  const ScratchFolder folder;
  ASSERT_EQ(::chmod(folder.path().c_str(), 0777), 0);
  const fs::path file = folder / "launcher.ini";
  testing::write_file(file, "relay=ws://r/\n");
  ASSERT_EQ(::chown(file.c_str(), nobody, nobody), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
  const Status outcome = in_child(
      [] {
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) std::_Exit(3);
      },
      [&] { return replace_file(file, "relay=ws://r/\nname=Ana\n"); });
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "Permission denied");
  EXPECT_EQ(read_all(file), "relay=ws://r/\n");
  EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"launcher.ini"});
}

}  // namespace
}  // namespace corvessa
