// The HTTP side of a relay connection, up to its upgrade. Header-only
// because it is a template on the stream (ws or wss): listener.cpp makes
// both kinds and is the one file that instantiates it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include "relay_server/core/connection_limits.hpp"
#include "relay_server/core/forwarded_for.hpp"
#include "relay_server/core/hub.hpp"
#include "relay_server/net/admission.hpp"
#include "relay_server/net/member_session.hpp"
#include "relay_server/net/net_common.hpp"

namespace corvessa::relay_net {

using relay_core::ConnectionRefusal;

// HTTP requests carry no body we use; these are generous for any real client.
inline constexpr std::size_t MAX_REQUEST_HEADER_BYTES = 8 * 1024;
inline constexpr std::size_t MAX_REQUEST_BODY_BYTES = 4 * 1024;

// What a connection is to its HttpSession.
struct HttpRole {
  // The monitoring port's: /metrics and /healthz, never an upgrade; it
  // holds `slot` for as long as it lives.
  bool monitoring = false;
  std::shared_ptr<void> slot;
  // /metrics answered here; off on the public port when monitoring has a
  // port of its own.
  bool serves_metrics = true;
  // From a trusted proxy: not admitted yet. Each request is admitted as the
  // client its X-Forwarded-For names (the right-most entry), or as the proxy
  // itself when the header is missing or malformed.
  std::optional<net::ip::address> proxy;
};

// A connection before its upgrade: answers /healthz and /metrics, 404 for
// anything else, and hands a WebSocket upgrade on any path to a MemberSession.
// A connection refused for a connection limit reads its request all the
// same and answers it, upgrade or not, with 503 (or 429 for a client opening
// connections too fast) and the limit's text; from its refusal on it has the
// refusal limit (2 s) to be done, however slowly its client reads, so a few
// slow clients cannot hold every answer slot.
template <class Stream>
class HttpSession final : public Connection, public std::enable_shared_from_this<HttpSession<Stream>> {
  static constexpr bool is_tls = std::is_same_v<Stream, TlsStream>;

 public:
  // `tls_context` is the one to serve this connection with; null for ws.
  HttpSession(Hub& hub, ConnectionLimits::Admission admission, tcp::socket socket,
              std::shared_ptr<ssl::context> tls_context, HttpRole role = {})
      : tls_context_(std::move(tls_context)),
        stream_(make_stream(std::move(socket))),
        executor_(stream_.get_executor()),
        hub_(hub),
        role_(std::move(role)),
        ticket_(std::move(admission.ticket)),
        refused_(admission.refused) {
    if (refused_) refused_at_ = Clock::now();
  }

  ~HttpSession() override { hub_.untrack(this); }

  void run() {
    // Start on the strand, so nothing here races shut_down().
    net::dispatch(executor_, [self = this->shared_from_this()] { self->start(); });
  }

  void shut_down() override {
    net::post(executor_, [self = this->shared_from_this()] {
      if (!self->upgraded_) beast::get_lowest_layer(self->stream_).close();
    });
  }

 private:
  void start() {
    if constexpr (is_tls) {
      expire_in(hub_.config.request_limit);
      stream_.async_handshake(ssl::stream_base::server,
                              beast::bind_front_handler(&HttpSession::on_handshake, this->shared_from_this()));
    } else {
      do_read();
    }
  }

  void on_handshake(error_code ec) {
    if (!ec) do_read();
  }

  void do_read() {
    parser_.emplace();
    parser_->header_limit(MAX_REQUEST_HEADER_BYTES);
    parser_->body_limit(MAX_REQUEST_BODY_BYTES);
    expire_in(hub_.config.request_limit);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&HttpSession::on_read, this->shared_from_this()));
  }

  void on_read(error_code ec, std::size_t) {
    if (ec == http::error::end_of_stream) return close();
    if (ec) return;
    if (role_.proxy && !admit_forwarded(parser_->get())) return;
    if (!refused_ && !role_.monitoring && websocket::is_upgrade(parser_->get())) {
      // The member session takes the socket and its seat; its own limits
      // apply from here.
      beast::get_lowest_layer(stream_).expires_never();
      upgraded_ = true;
      auto member = std::make_shared<MemberSession<Stream>>(std::move(stream_), tls_context_, hub_, std::move(ticket_));
      if (hub_.hand_over(this, member)) member->run(parser_->release());
      return;
    }
    respond(parser_->release());
  }

  // A proxy's request, admitted as the client it is for; a connection kept
  // open by the proxy may carry requests of different clients. False when
  // it is refused with no answer slot left, and has been closed.
  bool admit_forwarded(const http::request<http::string_body>& request) {
    std::optional<relay_core::IpAddress> forwarded;
    // Several fields make one list, in order: the right-most entry is in
    // the last of them.
    const auto [first, last] = request.equal_range("X-Forwarded-For");
    for (auto field = first; field != last; ++field) {
      forwarded = relay_core::rightmost_forwarded_for(std::string_view(field->value().data(), field->value().size()));
    }
    const std::string client = client_of(forwarded ? address_of(*forwarded) : *role_.proxy);
    if (ticket_ && !refused_ && client == ticket_.client()) return true;
    // The seat of the previous client goes first: a client asking again on
    // the same connection must not count twice against its own limit.
    ticket_ = {};
    auto admission = admit_client(hub_, client);
    ticket_ = std::move(admission.ticket);
    refused_ = admission.refused;
    if (refused_) refused_at_ = Clock::now();
    if (refused_ && !ticket_) {
      error_code ignored;
      beast::get_lowest_layer(stream_).socket().close(ignored);
      return false;
    }
    return true;
  }

  static net::ip::address address_of(const relay_core::IpAddress& ip) {
    if (!ip.v6) return net::ip::address_v4({ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]});
    return net::ip::address_v6(ip.bytes);
  }

  // A refused connection's deadline runs from its refusal and is never put
  // off; anything else gets `limit` from now.
  void expire_in(std::chrono::milliseconds limit) {
    auto& lowest = beast::get_lowest_layer(stream_);
    if (refused_) {
      lowest.expires_at(refused_at_ + hub_.config.refusal_limit);
    } else {
      lowest.expires_after(limit);
    }
  }

  void respond(const http::request<http::string_body>& request) {
    const std::string_view target(request.target().data(), request.target().size());
    const std::string_view path = target.substr(0, target.find('?'));
    response_ = {};
    response_.version(request.version());
    response_.keep_alive(request.keep_alive());
    response_.set(http::field::server, "corvessa-relay");
    if (refused_) {
      response_.result(static_cast<http::status>(relay_core::refusal_status(*refused_)));
      response_.keep_alive(false);
      response_.set(http::field::content_type, "text/plain; charset=utf-8");
      response_.body() = std::string(relay_core::refusal_text(*refused_));
    } else if (request.method() == http::verb::get && path == "/healthz") {
      response_.result(http::status::ok);
      response_.set(http::field::content_type, "text/plain; charset=utf-8");
      response_.body() = "ok";
    } else if (request.method() == http::verb::get && path == "/metrics" && role_.serves_metrics) {
      response_.result(http::status::ok);
      response_.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
      response_.body() = hub_.metrics_text();
    } else {
      response_.result(http::status::not_found);
      response_.set(http::field::content_type, "text/plain; charset=utf-8");
      response_.body() = "not found";
    }
    response_.prepare_payload();
    if (refused_) expire_in(hub_.config.refusal_limit);
    http::async_write(stream_, response_,
                      beast::bind_front_handler(&HttpSession::on_write, this->shared_from_this()));
  }

  void on_write(error_code ec, std::size_t) {
    if (ec) return;
    if (!response_.keep_alive()) return close();
    do_read();
  }

  void close() {
    if constexpr (is_tls) {
      expire_in(hub_.config.request_limit);
      stream_.async_shutdown([self = this->shared_from_this()](error_code) {});
    } else {
      error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
  }

  Stream make_stream(tcp::socket socket) {
    if constexpr (is_tls) {
      return Stream(std::move(socket), *tls_context_);
    } else {
      return Stream(std::move(socket));
    }
  }

  // Declared before the stream, which uses it: see MemberSession.
  const std::shared_ptr<ssl::context> tls_context_;
  Stream stream_;
  const net::any_io_executor executor_;
  Hub& hub_;
  const HttpRole role_;
  // Its seat, or for a refused connection the slot its answer takes up.
  ConnectionLimits::Ticket ticket_;
  std::optional<ConnectionRefusal> refused_;
  Clock::time_point refused_at_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  bool upgraded_ = false;
};

}  // namespace corvessa::relay_net
