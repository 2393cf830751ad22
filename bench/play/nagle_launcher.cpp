// The bridge benchmark's second launcher: only `play`, with the relay socket
// as the system leaves it (Nagle's algorithm on), so the benchmark can show
// what TCP_NODELAY is worth without giving players a switch for it.
#include <span>
#include <string>
#include <vector>

#include "entry/entry.hpp"
#include "play/play.hpp"

namespace {

corvessa::Status play_with_nagle(std::span<const std::string> args) {
  corvessa::LinkSettings link;
  link.no_delay = false;
  return corvessa::play_command(args, link);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return corvessa::dispatch(args, corvessa::CommandTable{.play = play_with_nagle});
}
