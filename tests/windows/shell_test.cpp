// The shell-side helpers: known folders, display mode, administrator check
// and the elevated relaunch, each checked against an independent source.
#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/scratch_folder.hpp"
#include "system/system.hpp"
#include "windows/relaunch_record.hpp"
#include "windows/support.hpp"

namespace corvessa {
namespace {

std::filesystem::path csidl_folder(int csidl) {
  wchar_t path[MAX_PATH];
  if (FAILED(::SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path))) return {};
  return path;
}

TEST(KnownFolders, AnswerWithTheUsersFolders) {
  const struct {
    const char* name;
    std::optional<std::filesystem::path> (*lookup)();
    int csidl;
  } cases[] = {
      {"Documents", documents_dir, CSIDL_PERSONAL},
      {"local application data", local_app_data_dir, CSIDL_LOCAL_APPDATA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = c.lookup();
    ASSERT_TRUE(folder.has_value());
    EXPECT_TRUE(folder->is_absolute()) << *folder;
    EXPECT_EQ(*folder, csidl_folder(c.csidl));
  }
  EXPECT_NE(documents_dir(), local_app_data_dir());
}

TEST(DisplayResolution, IsTheCurrentMode) {
  const auto resolution = current_display_resolution();
  ASSERT_TRUE(resolution.has_value());
  EXPECT_GT(resolution->first, 0u);
  EXPECT_GT(resolution->second, 0u);
  EXPECT_EQ(resolution->first, static_cast<std::uint32_t>(::GetSystemMetrics(SM_CXSCREEN)));
  EXPECT_EQ(resolution->second, static_cast<std::uint32_t>(::GetSystemMetrics(SM_CYSCREEN)));
}

TEST(UserAdmin, AgreesWithTheTokensGroups) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID administrators = nullptr;
  ASSERT_TRUE(::AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0,
                                         0, &administrators));
  BOOL member = FALSE;
  const BOOL checked = ::CheckTokenMembership(nullptr, administrators, &member);
  ::FreeSid(administrators);
  ASSERT_TRUE(checked);
  EXPECT_EQ(is_user_admin(), member != FALSE);
}

TEST(RelaunchElevated, StartsThisProgramWithTheArgumentsUnchanged) {
  const testing::ScratchFolder scratch;
  const auto record = scratch / "relaunched.txt";
  const std::vector<std::string> arguments = {"--room", "two words", "", "tail\\", "say \"hi\"", "Zo\xC3\xAB"};
  {
    // The copy is this test program; the variable tells it to write down
    // what it was given instead of running the tests.
    const testing::ScopedVariable child(testing::relaunch_record_variable, record.wstring());
    ASSERT_TRUE(relaunch_elevated(arguments).ok());
  }
  // The launcher does not wait for its elevated copy, so neither can we but
  // by watching for its record; it is written in one rename when complete.
  for (int i = 0; i < 1200 && !std::filesystem::exists(record); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(std::filesystem::exists(record)) << "the relaunched copy never reported";
  std::ifstream in(record, std::ios::binary);
  const std::string recorded{std::istreambuf_iterator<char>(in), {}};
  std::string expected;
  for (const auto& a : arguments) expected += testing::hex(a) + "\n";
  EXPECT_EQ(recorded, expected);
}

TEST(ErrorText, IsTheSystemsMessageOnOneLine) {
  const struct {
    std::error_code error;
    std::string expected;
  } cases[] = {
      {std::error_code(ERROR_FILE_NOT_FOUND, std::system_category()), win32_error_text(ERROR_FILE_NOT_FOUND)},
      {std::error_code(ERROR_ACCESS_DENIED, std::system_category()), win32_error_text(ERROR_ACCESS_DENIED)},
  };
  for (const auto& c : cases) {
    const std::string text = error_text(c.error);
    EXPECT_EQ(text, c.expected);
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
  }
}

// The C++ runtime fetches Windows' messages in the ANSI code page; a player on
// a French system must still read "refusé", not "refus\uFFFD".
TEST(ErrorText, KeepsTheAccentsOfAFrenchSystem) {
  if (!testing::french_run()) GTEST_SKIP() << "runs in the French-locale entry of CTest";
  EXPECT_EQ(error_text(std::error_code(ERROR_ACCESS_DENIED, std::system_category())), "Accès refusé");
  EXPECT_EQ(error_text(std::error_code(WSAECONNREFUSED, std::system_category())), "Connexion refusée");
}

}  // namespace
}  // namespace corvessa
