// Loading wintun.dll the way the launcher does it: with the DLL search cut
// down to the system folder, a name the player gives is a file to open, not
// a module to search for.
#include <gtest/gtest.h>

#include <windows.h>

#include "adapter/wintun_library.hpp"
#include "support/scratch_folder.hpp"
#include "windows/support.hpp"

#ifndef CORVESSA_FAKE_WINTUN_UNIX_PATH
#error "CORVESSA_FAKE_WINTUN_UNIX_PATH names the test library"
#endif

namespace corvessa {
namespace {

TEST(WintunLoad, RelativeNamesAreFilesOfTheCurrentFolder) {
  // What the launcher's main does first.
  ASSERT_TRUE(::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32));

  const testing::ScratchFolder scratch;
  std::filesystem::create_directories(scratch / "sub");
  const auto fake = testing::from_unix_path(CORVESSA_FAKE_WINTUN_UNIX_PATH);
  std::filesystem::copy_file(fake, scratch / "wintun.dll");
  std::filesystem::copy_file(fake, scratch / "sub" / "wintun-copy.dll");

  wchar_t previous[MAX_PATH];
  ASSERT_NE(::GetCurrentDirectoryW(MAX_PATH, previous), 0u);
  ASSERT_TRUE(::SetCurrentDirectoryW(scratch.path().c_str()));
  const struct {
    std::filesystem::path given;
    bool loads;
  } cases[] = {
      {"wintun.dll", true},
      {"sub\\wintun-copy.dll", true},
      {".\\sub\\..\\wintun.dll", true},
      {scratch / "wintun.dll", true},
      {"wintun-copy.dll", false},  // only in sub: nothing searches for it
      {"missing.dll", false},
  };
  for (const auto& c : cases) {
    const auto library = WintunLibrary::load(c.given);
    EXPECT_EQ(library.ok(), c.loads) << c.given;
    if (!c.loads && !library.ok()) {
      EXPECT_EQ(library.error(), "LoadLibraryExW failed") << c.given;
    }
  }
  ::SetCurrentDirectoryW(previous);
}

}  // namespace
}  // namespace corvessa
