#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "common/win32.hpp"
#include "entry/entry.hpp"

int main() {
  // The command line is taken as UTF-16 and converted once; every later step
  // sees UTF-8. The console shows our UTF-8 output as such.
  ::SetConsoleOutputCP(CP_UTF8);
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; argv != nullptr && i < argc; ++i) args.push_back(corvessa::narrow(argv[i]));
  if (argv != nullptr) ::LocalFree(argv);
  return corvessa::dispatch(args, corvessa::launcher_commands());
}
