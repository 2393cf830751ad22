// corvessa-relay's server: HTTP/1.1 and WebSocket on one port, rooms of
// launchers exchanging datagrams. The network code lives behind this header,
// so including it costs nothing of Boost.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "relay_server/core/log_text.hpp"
#include "relay_server/core/relay_config.hpp"

namespace corvessa::relay_core {
struct LogDropCounters;
}

namespace corvessa::relay_net {

class RelayServer {
 public:
  // Loads the TLS files, binds the listening socket and starts the network
  // threads; when this returns the relay is serving and has logged its start
  // line, "listening on ws://127.0.0.1:7710" (or wss). Fails with one line:
  // "cannot listen on {}: {}", "cannot load certificate {}: {}" or "cannot
  // load key {}: {}" (a key that does not belong to the certificate is one).
  // `log_drops`, when given, is the log's count of lines it lost, shown on
  // /metrics; it must outlive the server. `on_hangup`, when given, runs on
  // every SIGHUP (when the config has the relay take signals) before the
  // certificate is reloaded, on a network thread: the executable reopens
  // its --log file there.
  static Result<std::unique_ptr<RelayServer>> start(relay_core::RelayConfig config, relay_core::RelayLogLine log,
                                                    const relay_core::LogDropCounters* log_drops = nullptr,
                                                    std::function<void()> on_hangup = {});

  // Stops (see stop) if that has not happened yet.
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // The bound port (the one chosen by the system when 0 was asked for).
  std::uint16_t port() const;

  // The monitoring port (--metrics-listen), bound as port() is; 0 without one.
  std::uint16_t metrics_port() const;

  // Blocks until the relay has stopped: after SIGINT or SIGTERM when the
  // config asked for that, or after stop() from another thread.
  void wait();

  // Stops accepting, sends every WebSocket member a Close (going away), waits
  // up to the config's close grace for them to finish, then ends the network
  // threads. Idempotent; any thread but a network thread.
  void stop();

  // The current /metrics body.
  std::string metrics_text() const;

  // Loads the TLS certificate and key again for connections accepted from
  // then on, as SIGHUP does in the executable; open connections keep the
  // pair they were made with. Returns at once: the files are read on a
  // thread of the relay's own, and the outcome is logged ("reloaded
  // certificate {}, valid until {}" or "reload failed, still serving the
  // previous certificate: {}") and counted in /metrics. Any thread, before
  // stop().
  void reload_tls();

  // Takes no new member from then on, as SIGUSR2 does in the executable:
  // a join gets Error "relay is draining" (the launcher then joins the next
  // relay it lists), while the members already here play on until they
  // leave; /metrics shows corvessa_relay_draining 1 beside
  // corvessa_relay_members. Logs "draining: no new members from now on; {}
  // members stay until they leave" once; a later call does nothing. There
  // is no way back but a restart. Any thread, before stop().
  void drain();

  class Impl;

 private:
  explicit RelayServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvessa::relay_net
