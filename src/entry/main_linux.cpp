#include <string>
#include <vector>

#include "common/text.hpp"
#include "entry/entry.hpp"

int main(int argc, char** argv) {
  // Linux hands us the arguments as bytes. Every later step expects UTF-8
  // text, as on Windows, where the UTF-16 command line is converted with
  // U+FFFD standing in for whatever is not text. Taken raw, a room that is
  // not UTF-8 would be refused by the relay, and once remembered in
  // launcher.ini it would make that file unreadable on every later run.
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(corvessa::utf8_lossy(argv[i]));
  return corvessa::dispatch(args, corvessa::launcher_commands());
}
