// This relay as a node of a cluster: what its rooms say goes out on NATS,
// what the other nodes say comes into its rooms, seats are claimed in the
// cluster's key-value store, and nodes that stop saying they are alive
// leave. Created by the server when --cluster is given.
//
// Subjects: corvessa.room.<key> for everything about one room (members
// joining and leaving, datagrams, roll calls), corvessa.node.<name> for
// heartbeats. Everything a node says about a room goes on one subject over
// its one connection, so every other node hears it in the order it was said.
//
// Threads: what libnats delivers is decoded on its thread and handed to
// this node's strand on the relay's io_context; the rooms are changed from
// that strand alone. The store's requests run on a thread of the node's own.
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>

#include "common/result.hpp"
#include "relay_server/core/hub.hpp"

namespace corvessa::relay_cluster {

class ClusterNode {
 public:
  // Connects to NATS, clears the seats this node's name left behind in an
  // earlier run, follows the other nodes' heartbeats and starts its own, and
  // makes `hub`'s rooms and seats the cluster's. Blocks until NATS answers
  // (start-up). Fails with NatsLink's texts. `hub` and `io` must outlive it.
  static Result<std::unique_ptr<ClusterNode>> start(boost::asio::io_context& io, relay_core::Hub& hub);

  // Stops the heartbeat, so the io_context's threads can run out of work.
  // Any thread; the members should have left by then, so the other nodes
  // have heard so.
  void stop();

  // The hub's rooms are its own again, the store's requests under way
  // finish, and the connection closes. After the io_context's threads have
  // stopped.
  ~ClusterNode();
  ClusterNode(const ClusterNode&) = delete;
  ClusterNode& operator=(const ClusterNode&) = delete;

  class Impl;

 private:
  explicit ClusterNode(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvessa::relay_cluster
