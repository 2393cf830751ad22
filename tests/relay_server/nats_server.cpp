/*
 * Runs real nats-server processes for tests and reports them usable only once their logs say so.
 * Both ways of starting go through launch(), which spawns the process and polls its log file; the
 * cluster start then polls the logs again for a JetStream leader. pid_ is the shared state: above
 * zero it names a child still to be reaped, and -1 means there is none.
 */
#include "relay_server/nats_server.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/loopback_port.hpp"

extern char** environ;

namespace corvessa::testing {
namespace {

using namespace std::chrono_literals;

// Where Debian installs it.
constexpr const char* NATS_SERVER = "/usr/sbin/nats-server";

// A file that does not exist yet reads as an empty string, so the polling loops can look before
// the server has created its log.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

bool nats_server_installed() { return ::access(NATS_SERVER, X_OK) == 0; }

Result<std::unique_ptr<NatsServer>> NatsServer::start(const std::filesystem::path& folder,
                                                      std::vector<std::string> extra) {
  if (!nats_server_installed()) return fail("nats-server is not installed (scripts/install-deps.sh)");
  std::unique_ptr<NatsServer> server(new NatsServer(folder, free_loopback_port(), std::move(extra)));
  // On failure the unique_ptr destroys the server here, and its destructor kills a process that
  // was spawned but never got ready.
  if (auto launched = server->launch(); !launched) return launched.failure();
  return server;
}

Result<std::vector<std::unique_ptr<NatsServer>>> NatsServer::start_cluster(const std::filesystem::path& folder,
                                                                             int count) {
  // All route ports are picked before the first start, since each server's routes name the others.
  // With three servers, n1 gets the ports of n2 and n3.
  std::vector<std::uint16_t> route_ports;
  for (int i = 0; i < count; ++i) route_ports.push_back(free_loopback_port());
  std::vector<std::unique_ptr<NatsServer>> servers;
  for (int i = 0; i < count; ++i) {
    std::string routes;
    for (int j = 0; j < count; ++j) {
      if (j == i) continue;
      routes += (routes.empty() ? "" : ",") + std::string("nats://127.0.0.1:") + std::to_string(route_ports[j]);
    }
    const auto own = folder / ("n" + std::to_string(i + 1));
    std::filesystem::create_directories(own);
    auto server = start(own, {"-n", "n" + std::to_string(i + 1), "--cluster_name", "corvessa", "--cluster",
                              "nats://127.0.0.1:" + std::to_string(route_ports[i]), "--routes", routes});
    if (!server) return server.failure();
    servers.push_back(std::move(server.value()));
  }
  for (int i = 0; i < 200; ++i) {
    for (int n = 1; n <= count; ++n) {
      // Each server has been launched once, so its log is nats-1.log. One log naming the leader is
      // enough.
      if (read_all(folder / ("n" + std::to_string(n)) / "nats-1.log").find("metadata leader") != std::string::npos) {
        return servers;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  return fail("the NATS cluster chose no JetStream leader within 10 s");
}

NatsServer::~NatsServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string NatsServer::url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

Status NatsServer::launch() {
  // A new log for each launch keeps a restart from finding the "Server is ready" of the run
  // before.
  ++launches_;
  const auto log = folder_ / ("nats-" + std::to_string(launches_) + ".log");
  std::vector<std::string> args = {
      NATS_SERVER, "-js", "-sd", (folder_ / "store").string(), "-a", "127.0.0.1", "-p", std::to_string(port_),
      "-l", log.string()};
  args.insert(args.end(), extra_.begin(), extra_.end());
  std::vector<char*> argv;
  // The pointers borrow from args, which must stay unchanged until the spawn.
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  if (::posix_spawn(&pid_, NATS_SERVER, nullptr, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
    return fail("cannot start nats-server");
  }
  // JetStream takes a moment after the port opens; the log says when all is ready.
  for (int i = 0; i < 200; ++i) {
    if (read_all(log).find("Server is ready") != std::string::npos) return {};
    int status = 0;
    // WNOHANG gives 0 while the server runs. Its pid means it has ended and is now reaped, so pid_
    // is cleared lest the destructor signal a reused number.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return fail("nats-server ended at start: " + read_all(log));
    }
    std::this_thread::sleep_for(50ms);
  }
  return fail("nats-server did not get ready within 10 s: " + read_all(log));
}

void NatsServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

Status NatsServer::restart() {
  stop();
  return launch();
}

}  // namespace corvessa::testing
