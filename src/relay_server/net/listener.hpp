// The listening socket: accepts connections, admits or refuses them by the
// connection limits, and starts each one's HttpSession on an executor of its
// own.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "relay_server/core/hub.hpp"
#include "relay_server/net/net_common.hpp"
#include "relay_server/net/tls_credentials.hpp"

namespace corvessa::relay_net {

// The public port, or the monitoring one (--metrics-listen): /metrics and
// /healthz in plain HTTP, a few connections at once, none of them counted by
// the connection limits.
enum class ListenerKind { Public, Monitoring };

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // `tls` (null for ws, and for the monitoring port) serves every connection
  // it accepts with its current certificate; it and `hub` must outlive the
  // listener.
  Listener(net::io_context& ioc, tcp::acceptor acceptor, relay_core::Hub& hub, const TlsCredentials* tls,
           ListenerKind kind = ListenerKind::Public);

  // Starts accepting, on the acceptor's strand.
  void run();

  // From any thread: closes the acceptor; connections already accepted are
  // the hub's to stop.
  void stop();

 private:
  void do_accept();
  net::any_io_executor connection_executor();
  void on_accept(error_code ec, tcp::socket socket);
  void accept_monitoring(tcp::socket socket);
  template <class Session>
  void start_session(const std::shared_ptr<Session>& session);

  net::io_context& ioc_;
  tcp::acceptor acceptor_;
  net::steady_timer retry_;
  relay_core::Hub& hub_;
  const TlsCredentials* const tls_;
  const ListenerKind kind_;
  // Monitoring connections open; their sessions give their slot back when
  // they go, on whatever thread that is.
  const std::shared_ptr<std::atomic<std::size_t>> monitoring_open_;
};

}  // namespace corvessa::relay_net
