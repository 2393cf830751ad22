// corvessa-relay: parse the command line, open the log, serve until SIGINT or
// SIGTERM (SIGHUP reloads the TLS pair). Any problem before serving is one
// line on standard error and exit 1.
#include <cstdio>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "log/log.hpp"
#include "relay_server/relay_server.hpp"

namespace {

int failed(const std::string& message) {
  const std::string line = "corvessa-relay failed: " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvessa;
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto config = parse_relay_options(args);
  if (!config) return failed(config.error());

  // Without --log the lines go to standard output alone.
  RelayLogLine log = [](std::string_view line) { console_line(line); };
  if (config->log_path) {
    auto file = Log::create(*config->log_path);
    if (!file) return failed("cannot open log " + path_to_utf8(*config->log_path) + ": " + file.error());
    log = [file = std::move(file.value())](std::string_view line) { file.line(line); };
  }

  config->stop_on_signals = true;
  auto server = RelayServer::start(std::move(config.value()), std::move(log));
  if (!server) return failed(server.error());
  (*server)->wait();
  return 0;
}
