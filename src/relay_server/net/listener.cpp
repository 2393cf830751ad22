#include "relay_server/net/listener.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/detail/socket_option.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include "relay_server/core/client_address.hpp"
#include "relay_server/core/forwarded_for.hpp"
#include "relay_server/net/admission.hpp"
#include "relay_server/net/http_session.hpp"

namespace corvessa::relay_net {

std::string client_of(const net::ip::address& address) {
  if (address.is_v4()) return relay_core::client_of_ipv4(address.to_v4().to_bytes());
  return relay_core::client_of_ipv6(address.to_v6().to_bytes());
}

relay_core::ConnectionLimits::Admission admit_client(relay_core::Hub& hub, const std::string& client) {
  auto admission = hub.limits.admit(client);
  if (admission.refused) {
    hub.metrics.count_refusal(*admission.refused);
    if (admission.rate_limit_began) {
      // Once per run of refusals, not per connection: a flood of them
      // must not become a flood of lines.
      hub.log("refusing new connections from " + client + ": more than " +
              std::to_string(hub.config.connection_rate_per_address) + " a minute");
    }
  }
  return admission;
}

namespace {

using UnsentLowWater = net::detail::socket_option::integer<IPPROTO_TCP, TCP_NOTSENT_LOWAT>;

relay_core::IpAddress ip_address_of(const net::ip::address& address) {
  relay_core::IpAddress ip;
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), ip.bytes.begin());
  } else {
    ip.bytes = address.to_v6().to_bytes();
    ip.v6 = true;
  }
  return ip;
}

// After an accept error (out of descriptors, say) wait a little, or the
// listener would spin on the same error.
constexpr auto ACCEPT_RETRY_DELAY = std::chrono::milliseconds(100);

}  // namespace

Listener::Listener(net::io_context& ioc, tcp::acceptor acceptor, relay_core::Hub& hub, const TlsCredentials* tls,
                   ListenerKind kind)
    : ioc_(ioc),
      acceptor_(std::move(acceptor)),
      retry_(acceptor_.get_executor()),
      hub_(hub),
      tls_(tls),
      kind_(kind),
      monitoring_open_(std::make_shared<std::atomic<std::size_t>>(0)) {}

void Listener::run() {
  net::dispatch(acceptor_.get_executor(), [self = shared_from_this()] { self->do_accept(); });
}

void Listener::stop() {
  net::post(acceptor_.get_executor(), [self = shared_from_this()] {
    error_code ignored;
    self->acceptor_.close(ignored);
    self->retry_.cancel();
  });
}

void Listener::do_accept() {
  acceptor_.async_accept(connection_executor(), beast::bind_front_handler(&Listener::on_accept, shared_from_this()));
}

// Each connection gets its own strand. With one thread the thread itself
// runs one handler at a time, and a strand would only add its lock and a
// second trip through the queue to every completion: measured, a fifth of
// the relay's CPU at 100,000 datagrams a second.
net::any_io_executor Listener::connection_executor() {
  if (hub_.config.threads == 1) return ioc_.get_executor();
  return net::make_strand(ioc_);
}

template <class Session>
void Listener::start_session(const std::shared_ptr<Session>& session) {
  if (hub_.track(session)) session->run();
}

void Listener::on_accept(error_code ec, tcp::socket socket) {
  if (!acceptor_.is_open()) return;
  if (ec) {
    retry_.expires_after(ACCEPT_RETRY_DELAY);
    retry_.async_wait([self = shared_from_this()](error_code wait_ec) {
      if (!wait_ec && self->acceptor_.is_open()) self->do_accept();
    });
    return;
  }
  error_code ignored;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) {
    // Gone before we could look at it.
    socket.close(ignored);
    return do_accept();
  }
  if (kind_ == ListenerKind::Monitoring) return accept_monitoring(std::move(socket));
  HttpRole role;
  role.serves_metrics = !hub_.config.metrics_host;
  relay_core::ConnectionLimits::Admission admission;
  if (!hub_.config.trusted_proxies.empty() &&
      relay_core::any_contains(hub_.config.trusted_proxies, ip_address_of(peer.address()))) {
    // Whom the connection is for, and so whether to serve it, its request
    // will say; it is admitted then.
    role.proxy = peer.address();
  } else {
    admission = admit_client(hub_, client_of(peer.address()));
  }
  if (admission.refused) {
    if (!admission.ticket) {
      // Too many refusals are being answered already: this one costs
      // nothing more than its accept.
      socket.close(ignored);
      return do_accept();
    }
  }
  // Game traffic is many small messages; waiting to coalesce them would
  // only add latency.
  socket.set_option(tcp::no_delay(true), ignored);
  // A fixed send buffer instead of the system's autotuning, which grows it
  // to megabytes for a member that reads slowly: those megabytes would sit
  // in front of the member's own bounded queue, so it would get traffic
  // seconds old, and a member that never reads would cost that much kernel
  // memory. See relay_config.hpp for the size.
  if (hub_.config.send_buffer_bytes != 0) {
    socket.set_option(net::socket_base::send_buffer_size(static_cast<int>(hub_.config.send_buffer_bytes)), ignored);
  }
  // And of that buffer, only a little may wait unsent: the rest of a slow
  // member's backlog stays in its queue, whose age bound drops what is too
  // old for a game, instead of in the kernel, which would send it late.
  if (hub_.config.unsent_bytes != 0) {
    socket.set_option(UnsentLowWater(static_cast<int>(hub_.config.unsent_bytes)), ignored);
  }
  if (tls_ != nullptr) {
    start_session(std::make_shared<HttpSession<TlsStream>>(hub_, std::move(admission), std::move(socket),
                                                           tls_->current(), std::move(role)));
  } else {
    start_session(std::make_shared<HttpSession<PlainStream>>(hub_, std::move(admission), std::move(socket), nullptr,
                                                             std::move(role)));
  }
  do_accept();
}

// The monitoring port's connections count against its own few slots only:
// neither the members' limits nor the per-client ones see them, so a full
// relay still answers its scraper.
void Listener::accept_monitoring(tcp::socket socket) {
  error_code ignored;
  auto open = monitoring_open_;
  if (open->fetch_add(1, std::memory_order_relaxed) >= hub_.config.max_metrics_connections) {
    open->fetch_sub(1, std::memory_order_relaxed);
    socket.close(ignored);
    return do_accept();
  }
  HttpRole role;
  role.monitoring = true;
  role.slot = std::shared_ptr<void>(nullptr, [open](void*) { open->fetch_sub(1, std::memory_order_relaxed); });
  start_session(std::make_shared<HttpSession<PlainStream>>(hub_, relay_core::ConnectionLimits::Admission{},
                                                           std::move(socket), nullptr, std::move(role)));
  do_accept();
}

}  // namespace corvessa::relay_net
