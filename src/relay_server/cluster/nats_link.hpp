// This node's one connection to NATS: publish, subscribe, and the seats'
// key-value store, behind a small C++ face over libnats. No Boost here and
// no relay state: whoever holds a NatsLink decides what the bytes mean.
//
// Threads: libnats runs the events below on threads of its own; an
// implementation of Events must only hand them over. publish, subscribe and
// unsubscribe only append to the connection's buffer and may be called from
// any thread, the relay's network threads included. The kv_* calls are
// requests that wait for NATS's answer (up to the store timeout): never on
// a network thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "relay_server/core/relay_config.hpp"

namespace corvessa::relay_cluster {

// The JetStream key-value bucket that holds every room's seats.
inline constexpr std::string_view SEATS_BUCKET = "corvessa_seats";

class NatsLink {
 public:
  struct Events {
    // A message on a subject this link follows.
    std::function<void(std::span<const std::uint8_t> data)> message;
    // The connection to every NATS server was lost, or is back (libnats
    // keeps trying, and subscriptions are restored by then).
    std::function<void()> disconnected;
    std::function<void()> reconnected;
  };

  // Connects to the first server of `cluster` that answers (TLS and
  // credentials as the options say) and opens the seats' bucket, making it
  // with `seats_replicas` copies when no node has yet. Blocks, so it is for
  // start-up. Fails with one line: "cannot reach the cluster at {servers}:
  // {why}", "cannot read {file}: {why}", "cannot open the seats store:
  // {why}". Credentials never appear in a failure.
  static Result<std::unique_ptr<NatsLink>> connect(const relay_core::ClusterConfig& cluster, Events events);

  // Closes the connection and waits for the events under way to return.
  ~NatsLink();
  NatsLink(const NatsLink&) = delete;
  NatsLink& operator=(const NatsLink&) = delete;

  // False when NATS refused it (its buffer for a lost connection is full).
  bool publish(const std::string& subject, std::span<const std::uint8_t> data);
  // Follows `subject` until unsubscribe; one subscription per subject.
  // False when NATS refused it.
  bool subscribe(const std::string& subject);
  void unsubscribe(const std::string& subject);

  bool connected() const;

  // How many NATS servers keep the seats store, as NATS said when this
  // link opened it (0 when it did not say): the count its maker chose.
  int seats_replicas() const;

  enum class Created { Ok, Taken, Unreachable };
  // Creates `key` with `value` unless it exists (a deleted key counts as absent).
  Created kv_create(const std::string& key, std::string_view value);
  // The value of `key`, nothing when it is absent; fails when NATS does not answer.
  Result<std::optional<std::string>> kv_get(const std::string& key);
  bool kv_delete(const std::string& key);
  // Every key of the bucket.
  Result<std::vector<std::string>> kv_keys();

  class Impl;

 private:
  explicit NatsLink(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvessa::relay_cluster
