// The listening socket: accepts connections, admits or refuses them by the
// connection limits, and starts each one's HttpSession on an executor of its
// own.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "relay_server/hub.hpp"
#include "relay_server/net_common.hpp"

namespace corvessa::relay_net {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(net::io_context& ioc, tcp::acceptor acceptor, Hub& hub);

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
  Hub& hub_;
};

}  // namespace corvessa::relay_net
