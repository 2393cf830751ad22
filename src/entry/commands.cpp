// The commands built into corvessa-launcher, one per command word. (dispatch
// shows the usage for a word whose entry is empty; only its own tests leave
// one empty.)
#include "announce/adapter_test_command.hpp"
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
