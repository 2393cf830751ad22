// Inside the relay link, and only for the two transports (plain and TLS):
// the Beast WebSocket stream behind the Transport interface, and the steps
// both schemes share (resolve, connect, upgrade). Heavy to compile; include
// it nowhere else.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "common/display_text.hpp"
#include "relay_frame/relay_frame.hpp"
#include "relay_link/client_error.hpp"
#include "relay_link/transport.hpp"

namespace corvessa {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

template <class NextLayer>
class WebSocketTransport final : public Transport {
 public:
  // `keep` holds whatever the stream refers to (the TLS context) for as long
  // as the stream lives.
  template <class... Args>
  explicit WebSocketTransport(std::shared_ptr<void> keep, Args&&... args)
      : keep_(std::move(keep)), ws_(std::forward<Args>(args)...) {
    // Every message, the first reply included. Beast's own limit (16 MiB)
    // would let a relay make the link hold far more than any valid frame,
    // and a 2 MiB reply to Hello once became a 10 MB error line.
    ws_.read_message_max(MAX_RELAY_MESSAGE);
  }

  websocket::stream<NextLayer>& ws() { return ws_; }

  boost::asio::awaitable<Result<Incoming>> read() override {
    using boost::asio::as_tuple;
    using boost::asio::use_awaitable;
    buffer_.clear();
    // Pings are answered and pongs dropped inside the read; it returns only
    // with a data message, the relay's Close (after Beast has replied), or an
    // error.
    auto [ec, size] = co_await ws_.async_read(buffer_, as_tuple(use_awaitable));
    (void)size;
    if (ec == websocket::error::closed || ec == boost::asio::error::eof ||
        ec == boost::asio::ssl::error::stream_truncated) {
      co_return Incoming{Incoming::Kind::Closed, {}};
    }
    if (ec == websocket::error::message_too_big) {
      co_return fail("relay sent a message larger than " + std::to_string(MAX_RELAY_MESSAGE) + " bytes");
    }
    if (ec) co_return fail(client_error_text(ec));
    const auto data = buffer_.cdata();
    co_return Incoming{ws_.got_text() ? Incoming::Kind::Text : Incoming::Kind::Binary,
                       {static_cast<const std::uint8_t*>(data.data()), data.size()}};
  }

  void on_control_frame(std::function<void(ControlFrame)> seen) override {
    ws_.control_callback([seen = std::move(seen)](websocket::frame_type kind, beast::string_view) {
      switch (kind) {
        case websocket::frame_type::ping:
          seen(ControlFrame::Ping);
          return;
        case websocket::frame_type::pong:
          seen(ControlFrame::Pong);
          return;
        case websocket::frame_type::close:
          seen(ControlFrame::Close);
          return;
      }
    });
  }

  boost::asio::awaitable<Status> write_binary(std::span<const std::uint8_t> payload) override {
    auto [ec, size] = co_await ws_.async_write(boost::asio::buffer(payload.data(), payload.size()),
                                               boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)size;
    if (ec) co_return fail(client_error_text(ec));
    co_return Status{};
  }

  boost::asio::awaitable<bool> ping() override {
    auto [ec] = co_await ws_.async_ping({}, boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  }

  boost::asio::awaitable<bool> close() override {
    // No status code: an empty Close frame.
    auto [ec] = co_await ws_.async_close(websocket::close_reason{},
                                         boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  }

  void close_socket() override {
    boost::system::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    // Closing alone does not end a send the peer has stopped taking
    // everywhere: under Wine an overlapped send stays pending on a closed
    // socket. Cancelling and shutting down first ends it wherever it waits.
    socket.cancel(ignored);
    socket.shutdown(boost::asio::socket_base::shutdown_both, ignored);
    socket.close(ignored);
  }

 private:
  std::shared_ptr<void> keep_;
  websocket::stream<NextLayer> ws_;
  beast::flat_buffer buffer_;
};

// Resolves the host and tries each address in turn until one connects.
inline boost::asio::awaitable<Status> connect_tcp(beast::tcp_stream& stream, const RelayUrl& url,
                                                  const LinkSettings& settings) {
  using boost::asio::as_tuple;
  using boost::asio::use_awaitable;
  boost::asio::ip::tcp::resolver resolver(stream.get_executor());
  auto [rec, endpoints] = co_await resolver.async_resolve(url.host, std::to_string(url.port),
                                                          as_tuple(use_awaitable));
  if (rec) co_return fail(client_error_text(rec));
  auto [cec, endpoint] = co_await stream.async_connect(endpoints, as_tuple(use_awaitable));
  (void)endpoint;
  if (cec) co_return fail(client_error_text(cec));
  // Turned off, the option is left as the system has it (Nagle on).
  if (settings.no_delay) {
    boost::system::error_code ec;
    stream.socket().set_option(boost::asio::ip::tcp::no_delay(true), ec);
    if (ec) co_return fail(client_error_text(ec));
  }
  co_return Status{};
}

// The HTTP/1.1 upgrade with only the standard headers; Beast's client adds
// no User-Agent and offers no extension unless told to.
template <class NextLayer>
boost::asio::awaitable<Status> upgrade(websocket::stream<NextLayer>& ws, const RelayUrl& url) {
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, url.host_header, url.target,
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec == websocket::error::upgrade_declined) {
    // The reason phrase is the server's to choose, and HTTP lets it carry
    // any byte above 0x7F (C1 controls, direction overrides): escaped like
    // every other text from the network before it reaches the console.
    std::string reason = display_text(response.reason());
    if (reason.empty()) reason = std::string(beast::http::obsolete_reason(response.result()));
    co_return fail("HTTP error: " + std::to_string(response.result_int()) + " " + reason);
  }
  if (ec) co_return fail(client_error_text(ec));
  ws.binary(true);
  co_return Status{};
}

}  // namespace corvessa
