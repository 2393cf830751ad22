// The commands built into corvessa-launcher. Each command word is wired in
// here once its module exists; until then the word shows the usage.
#include "entry/entry.hpp"
#include "setup/setup.hpp"

namespace corvessa {

const CommandTable& launcher_commands() {
  static const CommandTable table{
      .setup = setup_command,
      .remove = remove_command,
  };
  return table;
}

}  // namespace corvessa
