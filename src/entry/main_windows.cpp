#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "common/win32.hpp"
#include "entry/entry.hpp"

int main() {
  // Every library we load at run time (IP Helper, the shell's helpers) comes
  // from the system folder, never from the folder we were started from or
  // the current one, where a planted DLL could wait for an elevated start.
  // wintun.dll is loaded from the full path the user gave.
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);

  // The command line is taken as UTF-16 and converted once; every later step
  // sees UTF-8. The console shows our UTF-8 output as such while we run; the
  // console's own code page is put back for whatever runs in it after us.
  const UINT console_code_page = ::GetConsoleOutputCP();
  ::SetConsoleOutputCP(CP_UTF8);
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; argv != nullptr && i < argc; ++i) args.push_back(corvessa::narrow(argv[i]));
  if (argv != nullptr) ::LocalFree(argv);
  const int status = corvessa::dispatch(args, corvessa::launcher_commands());
  if (console_code_page != 0) ::SetConsoleOutputCP(console_code_page);
  return status;
}
