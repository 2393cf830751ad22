// The listening socket: accepts connections, admits or refuses them by the
// connection limits, and starts each one's HttpSession on an executor of its
// own.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "relay_server/core/hub.hpp"
#include "relay_server/net/net_common.hpp"
#include "relay_server/net/tls_credentials.hpp"

namespace corvessa::relay_net {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // `tls` (null for ws) serves every connection it accepts with its current
  // certificate; it and `hub` must outlive the listener.
  Listener(net::io_context& ioc, tcp::acceptor acceptor, relay_core::Hub& hub, const TlsCredentials* tls);

  // Starts accepting, on the acceptor's strand.
  void run();

  // From any thread: closes the acceptor; connections already accepted are
  // the hub's to stop.
  void stop();

 private:
  void do_accept();
  net::any_io_executor connection_executor();
  void on_accept(error_code ec, tcp::socket socket);
  template <class Session>
  void start_session(const std::shared_ptr<Session>& session);

  net::io_context& ioc_;
  tcp::acceptor acceptor_;
  net::steady_timer retry_;
  relay_core::Hub& hub_;
  const TlsCredentials* const tls_;
};

}  // namespace corvessa::relay_net
