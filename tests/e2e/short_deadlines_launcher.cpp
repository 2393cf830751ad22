// The end-to-end tests' launcher: only `play`, with the relay link's
// deadlines seconds long instead of the players' 15 s and 60 s, so a test
// can watch a relay fall silent without waiting a minute. Built for the
// tests alone; never shipped.
#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "entry/entry.hpp"
#include "play/play.hpp"

namespace {

corvessa::Status play_with_short_deadlines(std::span<const std::string> args) {
  using std::chrono::milliseconds;
  corvessa::LinkSettings link;
  link.keepalive = milliseconds(500);
  link.join_deadline = milliseconds(3000);
  link.silence_deadline = milliseconds(2500);
  return corvessa::play_command(args, link);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(corvessa::utf8_lossy(argv[i]));
  return corvessa::dispatch(args, corvessa::CommandTable{.play = play_with_short_deadlines});
}
