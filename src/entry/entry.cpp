#include "entry/entry.hpp"

#include <cstdio>
#include <string>

#include "log/log.hpp"

namespace corvessa {

const std::string_view usage_text =
    "usage:\n"
    "  corvessa-launcher [--room <code>] [--no-game 1] [--trace 1]\n"
    "  corvessa-launcher setup --log <file> [--resolution WxH]\n"
    "  corvessa-launcher remove\n"
    "  corvessa-launcher play --wintun <wintun.dll> --relay <ws://host:port/ | wss://host/> --room <name> "
    "--name <player> --log <file> [--trace 1] [--game <tessaryn.exe>]\n"
    "  corvessa-launcher adapter-test --wintun <wintun.dll> --announce <template.bin> --log <file> [--seconds N]";

namespace {

void write_stderr_line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

int show_usage() {
  write_stderr_line(usage_text);
  return 2;
}

int report(const Status& outcome) {
  // The command's last console lines come first, and a console nobody reads
  // holds up the end of the program two seconds at most.
  finish_console_lines();
  if (outcome) return 0;
  write_stderr_line("corvessa-launcher failed: " + outcome.error());
  return 1;
}

}  // namespace

int dispatch(const std::vector<std::string>& args, const CommandTable& commands) {
  const std::span<const std::string> all(args);
  if (args.empty()) return commands.quick ? report(commands.quick(all)) : show_usage();

  const std::string& word = args.front();
  if (word.size() >= 2 && word.compare(0, 2, "--") == 0) {
    // Quick mode's own options select it, so "--room x" starts a player's run.
    if (word == "--help" || !commands.quick) return show_usage();
    return report(commands.quick(all));
  }

  const auto rest = all.subspan(1);
  const struct {
    std::string_view word;
    Command command;
  } table[] = {
      {"play", commands.play},
      {"setup", commands.setup},
      {"remove", commands.remove},
      {"adapter-test", commands.adapter_test},
  };
  for (const auto& entry : table) {
    if (word == entry.word) return entry.command ? report(entry.command(rest)) : show_usage();
  }
  return show_usage();
}

}  // namespace corvessa
