// Loading wintun.dll the way the launcher does it: with the DLL search cut
// down to the system folder, a name the player gives is a file to open, not
// a module to search for.
#include <gtest/gtest.h>

#include <windows.h>

#include "adapter/wintun_library.hpp"
#include "support/scratch_folder.hpp"
#include "system/system.hpp"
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

// What quick mode does in a release: the digest taken through a handle it
// keeps, then the load. While the file is held it loads, but nobody can
// write, rename or delete it, so what loads is what was hashed.
TEST(WintunLoad, AHeldFileLoadsButCannotBeChanged) {
  const testing::ScratchFolder scratch;
  const auto path = scratch / "wintun.dll";
  std::filesystem::copy_file(testing::from_unix_path(CORVESSA_FAKE_WINTUN_UNIX_PATH), path);
  auto held = hold_file_sha256_hex(path);
  ASSERT_FALSE(held.error) << error_text(held.error);
  EXPECT_EQ(held.hex, file_sha256_hex(path).hex);
  {
    const auto library = WintunLibrary::load(path);
    ASSERT_TRUE(library.ok()) << library.error();
  }

  const HANDLE writer = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD write_error = ::GetLastError();
  if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE) << "opened for writing while held";
  EXPECT_EQ(write_error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(::MoveFileExW(path.c_str(), (scratch / "moved.dll").c_str(), 0)) << "renamed while held";
  EXPECT_FALSE(::DeleteFileW(path.c_str())) << "deleted while held";
  EXPECT_TRUE(std::filesystem::exists(path));

  held.hold.reset();
  EXPECT_TRUE(::MoveFileExW(path.c_str(), (scratch / "moved.dll").c_str(), 0)) << "still held after release";
}

}  // namespace
}  // namespace corvessa
