// QuickEdit off while the play session runs.
//
// In a Windows console with QuickEdit on, one click into the window starts a
// selection, and the console then holds every write until the selection
// ends. Players click into the window all the time. The launcher's console
// lines never wait for the console, but a stalled console still costs the
// player the lines it cannot show, so quick mode, which owns its console
// window, turns QuickEdit off for the session and gives the player's setting
// back afterwards.
#pragma once

#include <cstdint>
#include <optional>

namespace corvessa {

// A console input's mode as it was before QuickEdit was turned off.
struct ConsoleInputMode {
  std::intptr_t input;
  std::uint32_t mode;
};

// Turns QuickEdit off on the console input `console_input` (standard input
// when none) if it is on, and gives the mode to put back. Nothing when that
// is no console, QuickEdit was off already, or the system has no QuickEdit
// (Linux). Platform file.
std::optional<ConsoleInputMode> turn_quick_edit_off(std::optional<std::intptr_t> console_input = std::nullopt);
void restore_console_input_mode(const ConsoleInputMode& saved);

// QuickEdit off for as long as it lives.
class QuickEditOff {
 public:
  explicit QuickEditOff(std::optional<std::intptr_t> console_input = std::nullopt)
      : saved_(turn_quick_edit_off(console_input)) {}
  ~QuickEditOff() {
    if (saved_) restore_console_input_mode(*saved_);
  }
  QuickEditOff(const QuickEditOff&) = delete;
  QuickEditOff& operator=(const QuickEditOff&) = delete;

 private:
  std::optional<ConsoleInputMode> saved_;
};

}  // namespace corvessa
