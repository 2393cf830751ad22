// Process entry and command dispatch: picks the command from the first
// argument, runs it on the calling thread and turns its outcome into the exit
// status (0 success, 1 failure, 2 usage).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace corvessa {

using Command = Status (*)(std::span<const std::string> args);

// The five commands. A command that is not built into this program is null,
// and its word then shows the usage like any unknown word.
struct CommandTable {
  Command quick = nullptr;
  Command setup = nullptr;
  Command remove = nullptr;
  Command play = nullptr;
  Command adapter_test = nullptr;
};

extern const std::string_view usage_text;

// Runs the command that `args` (program path already dropped) selects and
// returns the exit status. Writes the usage or the failure line to standard
// error; nothing else.
int dispatch(const std::vector<std::string>& args, const CommandTable& commands);

// The table of the commands built into this program (entry/commands.cpp).
const CommandTable& launcher_commands();

}  // namespace corvessa
