// Entry of the Win32 layer tests: either the tests, or the copy that the
// relaunch test starts (see relaunch_record.hpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <fstream>
#include <string>

#include "common/win32.hpp"
#include "windows/relaunch_record.hpp"
#include "windows/support.hpp"

namespace corvessa::testing {

// True means a record was attempted, even if the write or move failed; false leaves the caller to
// run the tests.
bool record_relaunch_if_asked() {
  wchar_t target[32768];
  const DWORD n = ::GetEnvironmentVariableW(relaunch_record_variable, target, 32768);
  // A value that does not fit gives the size needed, not a length, so target is unusable then.
  if (n == 0 || n >= 32768) return false;
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::string text;
  // Hex keeps one argument per line even if it contains a line feed.
  for (int i = 1; argv != nullptr && i < argc; ++i) text += hex(narrow(argv[i])) + "\n";
  if (argv != nullptr) ::LocalFree(argv);
  const std::wstring partial = std::wstring(target) + L".partial";
  {
    // The inner block closes the stream before the move, so target appears only with its full
    // text.
    std::ofstream out(partial.c_str(), std::ios::binary);
    out << text;
  }
  ::MoveFileExW(partial.c_str(), target, MOVEFILE_REPLACE_EXISTING);
  return true;
}

}  // namespace corvessa::testing

int main(int argc, char** argv) {
  if (corvessa::testing::record_relaunch_if_asked()) return 0;
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
