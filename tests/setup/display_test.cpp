/*
 * Runs the display step on real files in a temporary folder and compares the exact bytes, notes,
 * errors and backups it leaves. Most tests write personal.ini and perhaps a profile, call apply(),
 * and read the files back. The step settles personal.ini first, then needs a resolution, and only
 * then looks for the profile that CurrentProfileFile names, so a test of a later stage must first
 * satisfy the earlier ones. The folders, the monitor's resolution and the system calls come from
 * FakeMachine.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"

#ifndef _WIN32
#include <unistd.h>

#include "common/in_child_linux.hpp"
#endif
#include "common/text.hpp"
#include "support/scratch_folder.hpp"

namespace corvessa {
namespace {

using testing_support::FakeMachine;
using testing::read_text;
using testing::write_file;
namespace fs = std::filesystem;

// documents_ is already the game's own folder below Documents, so personal.ini lies directly in it
// and a profile lies one folder deeper.
class Display : public FakeMachine {
 protected:
  // Without an argument the resolution comes from system_, which answers with display_; a given
  // one stands in for the monitor's.
  Result<std::vector<std::string>> apply(std::optional<Resolution> resolution = std::nullopt) {
    return apply_display_settings(documents_, resolution, system_);
  }
  fs::path personal() const { return documents_ / "personal.ini"; }
  // The stem names both the folder and the file: "Ana" gives Ana/Ana.profile. Tests write here
  // without making the folder, so they count on write_file to create it.
  fs::path profile(const std::string& stem = "Ana") const { return documents_ / stem / (stem + ".profile"); }
};

// Another program of the player's may have made a folder of the game's a
// link to one of its choosing: nothing is read or written through it, and
// the files where it leads stay as they were.
TEST_F(Display, ALinkForAGameFolderIsRefusedAndWhereItLeadsIsUntouched) {
  // One case for each folder level that can be a link on the way from Documents to the profile.
  const struct {
    const char* why;
    fs::path linked;  // below Documents
  } cases[] = {
      {"My Games", "My Games"},
      {"the game's folder", fs::path("My Games") / "Tessaryn"},
      {"the profile's folder", fs::path("My Games") / "Tessaryn" / "Ana"},
  };
  // Two levels up from Documents/My Games/Tessaryn, which is Documents itself; the linked paths of
  // the cases start there.
  const fs::path root = documents_.parent_path().parent_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Takes away the previous round's folders and link. remove_all deletes a symbolic link itself
    // and does not descend into its target.
    fs::remove_all(root / "My Games");
    // A separate target for each case, so the count of entries at the end is not disturbed by an
    // earlier round.
    const fs::path elsewhere = root_ / "elsewhere" / c.why;
    // Where the link leads, the files the launcher would edit.
    write_file(elsewhere / "personal.ini", "[Video]\nCurrentProfileFile=Ana.profile\n");
    // The copy that a link at My Games would lead to, since Tessaryn is then looked up inside the
    // target. A link at Tessaryn would lead to the personal.ini beside it, and one at Ana to
    // Ana.profile.
    write_file(elsewhere / "Tessaryn" / "personal.ini", "[Video]\nCurrentProfileFile=Ana.profile\n");
    write_file(elsewhere / "Ana.profile", "graphics_resolution=\"1024 x 768 x 16\"\n");
    // The folders above the link must be real ones, so that the link under test is the only one on
    // the path.
    fs::create_directories((root / c.linked).parent_path());
    // Only in this case is the game's folder real, so it needs a personal.ini that names Ana;
    // otherwise the step would stop before it reached the profile's folder.
    if (c.linked.filename() == "Ana") write_file(personal(), "[Video]\nCurrentProfileFile=Ana.profile\n");
    // With an error code the call does not throw where links are not permitted, as for many
    // Windows accounts, and the test can skip instead.
    std::error_code ec;
    fs::create_directory_symlink(elsewhere, root / c.linked, ec);
    if (ec || !fs::is_symlink(root / c.linked)) GTEST_SKIP() << "no symbolic links here";

    const auto applied = apply(Resolution{1920, 1080});
    ASSERT_FALSE(applied.ok());
    // The message names the link itself, not the file that was wanted below it.
    EXPECT_EQ(applied.error(), path_to_utf8(root / c.linked) +
                                   " is a junction or symbolic link; the launcher does not follow links in the "
                                   "player's folders");
    EXPECT_EQ(read_text(elsewhere / "personal.ini"), "[Video]\nCurrentProfileFile=Ana.profile\n");
    EXPECT_EQ(read_text(elsewhere / "Tessaryn" / "personal.ini"), "[Video]\nCurrentProfileFile=Ana.profile\n");
    EXPECT_EQ(read_text(elsewhere / "Ana.profile"), "graphics_resolution=\"1024 x 768 x 16\"\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 3) << "no backup there";
  }
}

// How the key gets into personal.ini. An appended line takes over the line ending in use, and a
// file without a final line break still has none afterwards: "a=1" becomes "a=1", a line break and
// the key. Where the key occurs twice only the first is changed, and a key with a space before it
// does not count, so a new line is added.
TEST_F(Display, PersonalIniShapes) {
  const struct {
    std::string before;
    std::string after;
  } cases[] = {
      {"", "AllowAllResolutions=1\n"},
      {"a=1\n", "a=1\nAllowAllResolutions=1\n"},
      {"a=1", "a=1\nAllowAllResolutions=1"},
      {"a=1\r\nb=2\r\n", "a=1\r\nb=2\r\nAllowAllResolutions=1\r\n"},
      {"a=1\r\nb=2", "a=1\r\nb=2\r\nAllowAllResolutions=1"},
      {"AllowAllResolutions=0\nx=y\nAllowAllResolutions=0\n", "AllowAllResolutions=1\nx=y\nAllowAllResolutions=0\n"},
      {" AllowAllResolutions=1\n", " AllowAllResolutions=1\nAllowAllResolutions=1\n"},
  };
  // With no monitor resolution the second note is the same for each case, and no profile is
  // needed.
  display_.reset();
  for (const auto& c : cases) {
    fs::remove(personal());
    // An existing backup is never replaced, so one left from the previous case would fail the
    // comparison with c.before.
    fs::remove(documents_ / "personal.ini.corvessa.bak");
    write_file(personal(), c.before);
    const auto notes = apply();
    ASSERT_TRUE(notes.ok()) << notes.error();
    EXPECT_EQ(read_text(personal()), c.after) << c.before;
    EXPECT_EQ(read_text(documents_ / "personal.ini.corvessa.bak"), c.before);
    EXPECT_EQ(*notes, (std::vector<std::string>{"personal.ini now offers all resolutions",
                                                "could not read the monitor's resolution; profile left as is"}));
  }
}

// The first backup holds the player's own file; a second one would overwrite it with a file the
// launcher had already edited.
TEST_F(Display, BackupIsMadeOnceAndNeverReplaced) {
  write_file(personal(), "AllowAllResolutions=0\n");
  ASSERT_TRUE(apply().ok());
  EXPECT_EQ(read_text(documents_ / "personal.ini.corvessa.bak"), "AllowAllResolutions=0\n");
  // The game (or the player) turns it off again; our second change keeps the first backup.
  write_file(personal(), "AllowAllResolutions=0\nNew=1\n");
  ASSERT_TRUE(apply().ok());
  EXPECT_EQ(read_text(personal()), "AllowAllResolutions=1\nNew=1\n");
  EXPECT_EQ(read_text(documents_ / "personal.ini.corvessa.bak"), "AllowAllResolutions=0\n");
}

TEST_F(Display, MissingOrBinaryPersonalIniMeansTheGameWasNeverStarted) {
  const std::string message = "the game has not been started yet; start it once, quit, then run setup again";
  auto notes = apply();
  ASSERT_FALSE(notes.ok());
  EXPECT_EQ(notes.error(), message);
  // 0xFF cannot occur in UTF-8, so the file does not count as text. It gives the same message as
  // an absent file and keeps its bytes.
  write_file(personal(), "a=\xFF\xFE\n");
  notes = apply();
  ASSERT_FALSE(notes.ok());
  EXPECT_EQ(notes.error(), message);
  EXPECT_EQ(read_text(personal()), "a=\xFF\xFE\n");
}

TEST_F(Display, ProfileSelection) {
  const std::string no_profile = "no player profile yet; create one in the game, then run setup again";
  const struct {
    std::string personal;
    std::string note;
  } cases[] = {
      {"AllowAllResolutions=1\n", no_profile},
      {"AllowAllResolutions=1\nCurrentProfileFile=Ana.PROFILE\n", no_profile},
      {"AllowAllResolutions=1\nCurrentProfileFile=.profile\n", no_profile},
      {"AllowAllResolutions=1\nCurrentProfileFile=Bob.profile\n", no_profile},  // no such file
      {"AllowAllResolutions=1\nCurrentProfileFile=Ana.profile\r\n", "profile resolution 1024x768 -> 1600x900"},
  };
  for (const auto& c : cases) {
    write_file(personal(), c.personal);
    // Ana's profile is there in each round, so a case that expects no profile shows that the name
    // was refused, not that Ana's file was absent.
    write_file(profile(), "graphics_resolution=\"1024 x 768 x 32\"\n");
    const auto notes = apply(Resolution{1600, 900});
    ASSERT_TRUE(notes.ok()) << notes.error();
    EXPECT_EQ(*notes, (std::vector<std::string>{"personal.ini already offers all resolutions", c.note})) << c.personal;
  }
}

// personal.ini is the player's to write, and any program of theirs can,
// while the launcher runs elevated. A profile name that is no plain file
// name must not lead the launcher to read, rewrite or back up a file
// anywhere else: a victim is planted where each name would have led.
TEST_F(Display, AProfileNameThatLeadsElsewhereIsNoProfile) {
  const std::string no_profile = "no player profile yet; create one in the game, then run setup again";
  const std::string absolute = (root_ / "outside" / "victim").string();
  const std::string victim = "a=1\ngraphics_resolution=\"1024 x 768 x 32\"\n";
  for (const std::string& stem : {absolute, std::string("..\\x"), std::string("../x"), std::string("a/b"),
                                  std::string("C:victim"), std::string("..")}) {
    // Where the name would lead if it were joined as it stands.
    const fs::path led_to = (documents_ / path_from_utf8(stem) / path_from_utf8(stem + ".profile")).lexically_normal();
    // For "../x" the joined path is Tessaryn/../x/../x.profile, which normalises to x.profile in
    // My Games. An absolute name replaces documents_ altogether when joined and leads to the
    // outside folder.
    write_file(led_to, victim);
    write_file(personal(), "AllowAllResolutions=1\nCurrentProfileFile=" + stem + ".profile\n");
    const auto notes = apply(Resolution{1600, 900});
    ASSERT_TRUE(notes.ok()) << stem << ": " << notes.error();
    EXPECT_EQ(notes->back(), no_profile) << stem;
    EXPECT_EQ(read_text(led_to), victim) << stem << " led to " << led_to;
    EXPECT_FALSE(fs::exists(led_to.string() + ".corvessa.bak")) << stem;
    fs::remove(led_to);
  }
}

// A new size also sets the depth to 32, but an equal size leaves the entry alone, even at depth
// 16. An entry that does not parse (one number, a space within a number, no closing quote) is left
// as it is, and its note shows the wanted size, not the one in the file.
TEST_F(Display, ProfileResolutionRules) {
  const struct {
    std::string entry;
    Resolution wanted;
    std::string after;  // empty: unchanged
    std::string note;
  } cases[] = {
      {"graphics_resolution=\"1024 x 768 x 16\"", {1920, 1080}, "graphics_resolution=\"1920 x 1080 x 32\"",
       "profile resolution 1024x768 -> 1920x1080"},
      {"graphics_resolution=\"1024 x 768 x 16\"", {1024, 768}, "", "profile already at 1024x768 (or has no resolution)"},
      {"graphics_resolution=\"1024\"", {800, 600}, "", "profile already at 800x600 (or has no resolution)"},
      {"graphics_resolution=\"10 24 x 768 x 32\"", {800, 600}, "", "profile already at 800x600 (or has no resolution)"},
      {"graphics_resolution=\"1024 x 768 x 32", {800, 600}, "", "profile already at 800x600 (or has no resolution)"},
  };
  for (const auto& c : cases) {
    write_file(personal(), "AllowAllResolutions=1\nCurrentProfileFile=Ana.profile\n");
    // Whether a backup exists is checked for each case, so it must come from this round.
    fs::remove(profile().string() + ".corvessa.bak");
    // The entry sits between two other lines and the last has no line break, so the comparison
    // also shows that the surroundings are kept.
    const std::string before = "a=1\n" + c.entry + "\nb=2";
    write_file(profile(), before);
    const auto notes = apply(c.wanted);
    ASSERT_TRUE(notes.ok()) << notes.error();
    EXPECT_EQ(notes->back(), c.note) << c.entry;
    EXPECT_EQ(read_text(profile()), c.after.empty() ? before : "a=1\n" + c.after + "\nb=2") << c.entry;
    EXPECT_EQ(fs::exists(profile().string() + ".corvessa.bak"), !c.after.empty()) << c.entry;
  }
}

TEST_F(Display, UnreadableProfileFails) {
  write_file(personal(), "AllowAllResolutions=1\nCurrentProfileFile=Ana.profile\n");
  // 0xC3 opens a two-byte UTF-8 sequence that the end of the file cuts off. Unlike a binary
  // personal.ini, this is reported as a read error.
  write_file(profile(), "graphics_resolution=\"1024 x 768 x 16\"\n\xC3");
  const auto notes = apply(Resolution{800, 600});
  ASSERT_FALSE(notes.ok());
  // rfind with position 0 tests for a prefix; the rest is the reason, which is not pinned.
  EXPECT_EQ(notes.error().rfind("cannot read " + profile().string() + ": ", 0), 0u) << notes.error();
}

#ifndef _WIN32
TEST_F(Display, FailedBackupLeavesTheFileAlone) {
  write_file(personal(), "AllowAllResolutions=0\n");
  // Nothing at the backup path, and the copy cannot be made: the folder is read-only.
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  fs::permissions(documents_, fs::perms::owner_write, fs::perm_options::remove);
  const auto notes = apply();
  // Restored before any assertion, because a failed ASSERT leaves the test at once and TearDown
  // could not empty a read-only folder.
  fs::permissions(documents_, fs::perms::owner_write, fs::perm_options::add);
  ASSERT_FALSE(notes.ok());
  EXPECT_EQ(notes.error().rfind("cannot back up " + personal().string() + ": ", 0), 0u) << notes.error();
  EXPECT_EQ(read_text(personal()), "AllowAllResolutions=0\n");
}

// A disk that fills up part way, at each of the two writes: the backup is
// whole or absent, personal.ini keeps its bytes, and no temporary file stays.
TEST_F(Display, AWriteCutShortLeavesEveryFileWholeOrAbsent) {
  // This is 1011 bytes, and appending the 22-byte key line makes 1033. A limit of 500 stops the
  // backup; a limit of 1012 lets the backup through and stops the new personal.ini.
  const std::string before = "[Video]\n; " + std::string(1000, '-') + "\n";  // the key is appended
  const struct {
    const char* name;
    rlim_t limit;
    std::string error;
    std::vector<std::string> left;
  } cases[] = {
      {"the backup", 500, "cannot back up " + personal().string() + ": File too large", {"personal.ini"}},
      {"personal.ini", before.size() + 1, "cannot write " + personal().string() + ": File too large",
       {"personal.ini", "personal.ini.corvessa.bak"}},
  };
  for (const auto& c : cases) {
    fs::remove(documents_ / "personal.ini.corvessa.bak");
    write_file(personal(), before);
    // The limit is set for the child only: the next round writes 1011 bytes from the test itself,
    // more than the first limit allows.
    const Status outcome = testing::in_child([&] { testing::limit_file_size(c.limit); }, [&]() -> Status {
      const auto notes = apply();
      return notes ? Status() : Status(notes.failure());
    });
    ASSERT_FALSE(outcome.ok()) << c.name;
    EXPECT_EQ(outcome.error(), c.error) << c.name;
    // The exact list of names would also reveal a temporary file left behind.
    EXPECT_EQ(testing::names_in(documents_), c.left) << c.name;
    EXPECT_EQ(read_text(personal()), before) << c.name;
    if (c.left.size() == 2) {
      EXPECT_EQ(read_text(documents_ / "personal.ini.corvessa.bak"), before) << c.name;
    }
  }
}
#endif

TEST_F(Display, WriteFailureIsReported) {
  write_file(personal(), "AllowAllResolutions=0\n");
  write_file(documents_ / "personal.ini.corvessa.bak", "older backup");
  // A file we may not write: the write fails after the (existing) backup was kept.
  fs::remove(personal());
  // A folder in the place of personal.ini makes the write fail on any platform, whatever the
  // user's rights.
  fs::create_directories(personal());
  // Called directly, so that reading and editing personal.ini play no part in the failure.
  const auto written = write_with_backup(personal(), "x");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().rfind("cannot write " + personal().string() + ": ", 0), 0u) << written.error();
  EXPECT_EQ(read_text(documents_ / "personal.ini.corvessa.bak"), "older backup");
}

}  // namespace
}  // namespace corvessa
