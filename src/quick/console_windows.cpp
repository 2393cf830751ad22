#include <windows.h>

#include "common/win32.hpp"
#include "quick/quick_flow.hpp"

namespace corvessa {

Result<std::optional<std::string>> console_read_line() {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (in != nullptr && in != INVALID_HANDLE_VALUE && ::GetConsoleMode(in, &mode)) {
    // A real console: read UTF-16 so any name or room the player types survives.
    std::wstring line;
    bool any = false;
    bool end_of_input = false;
    for (;;) {
      wchar_t c;
      DWORD read = 0;
      if (!::ReadConsoleW(in, &c, 1, &read, nullptr)) return fail(win32_error_text(::GetLastError()));
      if (read == 0) break;
      any = true;
      if (c == L'\n') break;
      // Ctrl+Z at the start of a line is the console's end of input. The rest
      // of that line (its Enter) is read too: left in the console, it would
      // answer the next prompt, and "Press Enter to close this window" would
      // close the window before the player could read why.
      if (c == 0x1A && line.empty()) end_of_input = true;
      if (!end_of_input) line.push_back(c);
    }
    if (!any || end_of_input) return std::optional<std::string>{};
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    return std::optional<std::string>(narrow(line));
  }
  // A pipe or file: bytes, taken as UTF-8.
  std::string line;
  bool any = false;
  for (;;) {
    char c;
    DWORD read = 0;
    if (!::ReadFile(in, &c, 1, &read, nullptr)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_BROKEN_PIPE) break;
      return fail(win32_error_text(error));
    }
    if (read == 0) break;
    any = true;
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!any) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(line));
}

}  // namespace corvessa
