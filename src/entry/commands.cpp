// The commands built into corvessa-launcher. Each command word is wired in
// here once its module exists; until then the word shows the usage.
#include "announce/adapter_test.hpp"
#include "entry/entry.hpp"
#include "play/play.hpp"
#include "quick/quick.hpp"
#include "setup/setup.hpp"

namespace corvessa {

const CommandTable& launcher_commands() {
  static const CommandTable table{
      .quick = quick_command,
      .setup = setup_command,
      .remove = remove_command,
      .play = play_command,
      .adapter_test = adapter_test_command,
  };
  return table;
}

}  // namespace corvessa
