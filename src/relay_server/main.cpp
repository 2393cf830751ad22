// corvessa-relay: parse the command line, open the log, join the cluster
// (with --cluster), serve until SIGINT or SIGTERM (SIGHUP reopens the log
// file and reloads the TLS pair, SIGUSR2 drains). Any problem before serving
// is one line on standard error and exit 1.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "relay_server/core/relay_log.hpp"
#include "relay_server/net/relay_server.hpp"

namespace {

// What an operator sees with --help (the package's service runs it as well
// to show it works). src/relay_server/README.md has the details.
constexpr std::string_view USAGE =
    "usage: corvessa-relay [--listen <host:port>] [--tls-cert <file.pem> --tls-key <file.pem>]\n"
    "                      [--log <file>] [--threads N] [--max-rooms N] [--idle-seconds N]\n"
    "                      [--max-connections N] [--max-connections-per-address N]\n"
    "                      [--max-seats-per-address N] [--connection-rate-per-address N]\n"
    "                      [--member-datagrams-per-second N] [--member-bytes-per-second N]\n"
    "                      [--member-deliveries-per-second N] [--max-queued-bytes N]\n"
    "                      [--metrics-listen <host:port>] [--trusted-proxies CIDR[,CIDR...]]\n"
    "                      [--cluster nats://HOST:PORT[,...] --node NAME [--cluster-ca <file.pem>]\n"
    "                       [--cluster-cert <file.pem> --cluster-key <file.pem>]\n"
    "                       [--cluster-creds <file.creds> | --cluster-user-file <file>]\n"
    "                       [--cluster-replicas N]]\n"
    "\n"
    "Rooms of corvessa-launcher players over WebSocket: ws, or wss with a certificate and key.\n"
    "  --listen                        address and port to serve on (default 127.0.0.1:7710, loopback only)\n"
    "  --tls-cert                      PEM certificate chain, leaf first; with --tls-key, serve wss\n"
    "  --tls-key                       PEM private key of that certificate\n"
    "  --log                           also append the log lines to this file (reopened on SIGHUP)\n"
    "  --threads                       network threads (default: one per core)\n"
    "  --max-rooms                     rooms that may exist at once (default: no limit)\n"
    "  --max-connections               connections served at once, in all (default 10000)\n"
    "  --max-connections-per-address   connections served at once from one address (default 32)\n"
    "  --max-seats-per-address         members one address may have in one room (default 16)\n"
    "  --connection-rate-per-address   new connections one address may open a minute, all at once\n"
    "                                  if it likes; beyond, HTTP 429 (default 120)\n"
    "  --member-datagrams-per-second   datagrams one member may send a second; the excess is\n"
    "                                  dropped (default 1000)\n"
    "  --member-bytes-per-second       payload bytes one member may send a second; the excess is\n"
    "                                  dropped (default 1048576)\n"
    "  --member-deliveries-per-second  deliveries one member may cause a second, one per member each\n"
    "                                  datagram reaches; the excess is dropped (default 4000)\n"
    "  --max-queued-bytes              datagram bytes queued for all members together; beyond, the\n"
    "                                  largest queues lose theirs first (default 268435456)\n"
    "  --idle-seconds                  close a connection silent for this long (default 60)\n"
    "  --metrics-listen                serve GET /metrics and /healthz, plain HTTP, on this address\n"
    "                                  and port instead, 8 connections at once outside every limit;\n"
    "                                  the public port then answers /metrics with 404\n"
    "  --trusted-proxies               reverse proxies (IPv4 or IPv6 networks, or addresses): for a\n"
    "                                  connection from one, the client is the right-most\n"
    "                                  X-Forwarded-For entry (the proxy itself if there is none)\n"
    "  --cluster                       be a node of a cluster of relays meeting through these NATS\n"
    "                                  servers (JetStream on; nats:// or tls://): one room across nodes\n"
    "  --node                          this node's name, unique in the cluster (letters, digits, - and _)\n"
    "  --cluster-ca                    trust only this CA for the NATS servers (TLS required)\n"
    "  --cluster-cert, --cluster-key   a client certificate for NATS servers that ask for one\n"
    "  --cluster-creds                 a NATS credentials file (JWT and seed)\n"
    "  --cluster-user-file             a file whose first line is user:password for NATS\n"
    "  --cluster-replicas              copies of the seats store a new store gets (1-5; default 1,\n"
    "                                  3 with a NATS cluster of three)\n"
    "An address is an IPv4 address or an IPv6 /64; an IPv6 /56 gets four times each per-address\n"
    "limit and a /48 sixteen times.\n"
    "GET /healthz and GET /metrics are served on the same port unless --metrics-listen is given.\n"
    "SIGHUP reopens the --log file and loads the certificate and key again for new connections;\n"
    "SIGUSR2 drains: no new members from then on, those here stay until they leave\n"
    "(corvessa_relay_draining and corvessa_relay_members on /metrics); SIGINT or SIGTERM stops.\n";

int failed(const std::string& message) {
  const std::string line = "corvessa-relay failed: " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}

// Every connection is a descriptor, and the soft limit is often 1,024, far
// below --max-connections; the system leaves it to a server that can use
// more to raise it as far as the hard limit.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  using corvessa::relay_core::parse_relay_options;
  using corvessa::relay_core::RelayLog;
  using corvessa::relay_net::RelayServer;
  // Whoever reads our standard output may go away (a log collector
  // restarting, a `| tee` that died); that costs console lines, not the relay.
  std::signal(SIGPIPE, SIG_IGN);
  raise_open_file_limit();

  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fwrite(USAGE.data(), 1, USAGE.size(), stdout);
    return 0;
  }
  auto config = parse_relay_options(args);
  if (!config) return failed(config.error());

  auto opened = RelayLog::open(config->log_path);
  if (!opened) return failed(opened.error());
  RelayLog& log = **opened;

  config->stop_on_signals = true;
  // logrotate renames the file and sends SIGHUP: the lines go on in a
  // fresh file at the same path.
  const auto reopen_log = [&log] {
    if (auto reopened = log.reopen(); !reopened) log.line(reopened.error() + ", still writing to the previous file");
  };
  auto server = RelayServer::start(
      std::move(config.value()), [&log](std::string_view line) { log.line(line); }, &log.drops(), reopen_log);
  if (!server) return failed(server.error());
  (*server)->wait();
  return 0;
}
