#include <windows.h>

#include "quick/quick_edit.hpp"

namespace corvessa {

std::optional<ConsoleInputMode> turn_quick_edit_off(std::optional<std::intptr_t> console_input) {
  const HANDLE input = console_input ? reinterpret_cast<HANDLE>(*console_input) : ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  // Not a console (a pipe, a file, nothing): there is no selection to fear.
  if (input == nullptr || input == INVALID_HANDLE_VALUE || !::GetConsoleMode(input, &mode)) return std::nullopt;
  if ((mode & ENABLE_QUICK_EDIT_MODE) == 0) return std::nullopt;
  // The QuickEdit bit is taken only together with ENABLE_EXTENDED_FLAGS, on
  // the way off and on the way back.
  if (!::SetConsoleMode(input, (mode | ENABLE_EXTENDED_FLAGS) & ~static_cast<DWORD>(ENABLE_QUICK_EDIT_MODE))) {
    return std::nullopt;
  }
  return ConsoleInputMode{reinterpret_cast<std::intptr_t>(input), mode | ENABLE_EXTENDED_FLAGS};
}

void restore_console_input_mode(const ConsoleInputMode& saved) {
  ::SetConsoleMode(reinterpret_cast<HANDLE>(saved.input), saved.mode);
}

}  // namespace corvessa
