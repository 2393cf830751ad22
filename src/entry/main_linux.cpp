#include <string>
#include <vector>

#include "entry/entry.hpp"

int main(int argc, char** argv) {
  // Linux hands us the arguments as bytes; we treat them as UTF-8 text.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return corvessa::dispatch(args, corvessa::launcher_commands());
}
