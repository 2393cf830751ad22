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

#include "common/result.hpp"

namespace corvessa::testing {

class NatsServer {
 public:
  // Starts it in `folder` and waits until it says it is ready. Fails when
  // nats-server is not installed or does not come up.
  static Result<std::unique_ptr<NatsServer>> start(const std::filesystem::path& folder);
  ~NatsServer();
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  // nats://127.0.0.1:<port>
  std::string url() const;

  // SIGTERM, and waits for it to end.
  void stop();
  // Again, at the same port with the same store.
  Status restart();

 private:
  NatsServer(std::filesystem::path folder, std::uint16_t port) : folder_(std::move(folder)), port_(port) {}
  Status launch();
  std::filesystem::path folder_;
  std::uint16_t port_;
  int pid_ = -1;
  int launches_ = 0;
};

// Whether `nats-server` can be run at all.
bool nats_server_installed();

}  // namespace corvessa::testing
