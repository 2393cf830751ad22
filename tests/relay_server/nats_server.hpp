// A real nats-server with JetStream, for the cluster's tests: on loopback,
// at a free port, its store and log in a scratch folder of the test's own.
// It can be stopped and started again at the same port with the same store,
// as an operator restarting NATS would. Killed when the object goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace corvessa::testing {

class NatsServer {
 public:
  // Starts it in `folder`, with `extra` options (TLS, a user) after ours,
  // and waits until it says it is ready. Fails when nats-server is not
  // installed or does not come up.
  static Result<std::unique_ptr<NatsServer>> start(const std::filesystem::path& folder,
                                                   std::vector<std::string> extra = {});
  // `count` servers routed to each other as one NATS cluster, each in a
  // folder of its own under `folder`, once JetStream has its cluster leader
  // (before that it makes no store).
  static Result<std::vector<std::unique_ptr<NatsServer>>> start_cluster(const std::filesystem::path& folder,
                                                                        int count);
  ~NatsServer();
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  // nats://127.0.0.1:<port>
  std::string url() const;
  std::uint16_t port() const { return port_; }

  // SIGTERM, and waits for it to end.
  void stop();
  // Again, at the same port with the same store.
  Status restart();

 private:
  NatsServer(std::filesystem::path folder, std::uint16_t port, std::vector<std::string> extra)
      : folder_(std::move(folder)), port_(port), extra_(std::move(extra)) {}
  Status launch();
  std::filesystem::path folder_;
  std::uint16_t port_;
  std::vector<std::string> extra_;
  int pid_ = -1;
  int launches_ = 0;
};

// Whether `nats-server` can be run at all.
bool nats_server_installed();

}  // namespace corvessa::testing
