#include "quick/quick_edit.hpp"

namespace corvessa {

// A terminal has no selection that holds up output.
std::optional<ConsoleInputMode> turn_quick_edit_off(std::optional<std::intptr_t>) { return std::nullopt; }

void restore_console_input_mode(const ConsoleInputMode&) {}

}  // namespace corvessa
