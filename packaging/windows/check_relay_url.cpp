// check-relay-url <url>: whether the launcher would take <url> as its relay
// address (one URL, or several separated by blanks), judged by the
// launcher's own parser. scripts/package-windows.sh
// builds it for the machine it runs on and refuses to write a relay line
// that every player's launcher would then refuse.
//
// Exit status 0 and no output when the launcher accepts it; otherwise the
// parser's text ("URL error: ...") on standard error and status 1.
#include <cstdio>
#include <string>

#include "relay_link/relay_url.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: check-relay-url '<ws://host:port/ | wss://host/> [...]'\n", stderr);
    return 2;
  }
  const auto url = corvessa::parse_relay_list(argv[1]);
  if (url) return 0;
  const std::string line = url.error() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}
